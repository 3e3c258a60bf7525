#include "cli/dashboard/bench_poller.h"

#include <string>
#include <thread>

#include "cli/commands/reply_field.h"

namespace kel::bench {

namespace {

// A reply member read as an unsigned decimal number; 0 when absent or unreadable.
uint64_t reply_number(const std::string& reply, const std::string& name) {
  const std::string value = cli::find_reply_field(reply, name);
  if (value.empty()) return 0;
  try {
    return std::stoull(value, nullptr, 10);
  } catch (...) {
    return 0;
  }
}

}  // namespace

BenchTui::SystemMetrics poll_metrics(const DiscoveryBeacon& beacon, const cli::DriverCommandSender& send) {
  BenchTui::SystemMetrics snapshot;
  for (const BeaconPeer& peer : beacon.live_peers()) {
    BenchTui::PeerNode node;
    node.id = peer.name;
    node.type = peer.kind == 1 ? "Server" : peer.kind == 2 ? "Driver" : "Bench";
    node.ip = peer.ip;
    node.port = 5100;
    snapshot.peers.push_back(std::move(node));
  }
  const std::string reply = send ? send("status") : std::string();
  if (!reply.empty()) {
    snapshot.driver_answered = true;
    snapshot.tx_packets = reply_number(reply, "tx_packets");
    snapshot.rx_packets = reply_number(reply, "rx_packets");
    snapshot.xrun_total = static_cast<uint32_t>(reply_number(reply, "underruns") + reply_number(reply, "overruns"));
    snapshot.online = cli::find_reply_field(reply, "server_active") == "true";
  }
  return snapshot;
}

void poll_loop(std::atomic<bool>* running, DiscoveryBeacon* beacon, BenchTui* dashboard,
               const cli::DriverCommandSender& send) {
  while (running->load()) {
    BenchTui::SystemMetrics snapshot = poll_metrics(*beacon, send);
    dashboard->update_metrics(snapshot);
    std::this_thread::sleep_for(kPollPeriod);
  }
}

}  // namespace kel::bench
