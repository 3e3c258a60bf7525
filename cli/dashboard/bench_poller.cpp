/*
 * Turns discovery peers and the driver's "status" reply into snapshots and pushes them to the
 * dashboard until the running flag clears. Each round polls, derives the next pause from whether
 * the driver answered, updates the dashboard and then waits. PollPause offers a wait that another
 * thread can cut short.
 */
#include "cli/dashboard/bench_poller.h"

#include <algorithm>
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
    // stoull throws when no number starts the text or it exceeds 64 bits, and both end as 0;
    // characters after the digits are ignored.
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
  // Without a reply driver_answered stays false, which tells update_metrics not to take the zero
  // xrun total as a new baseline.
  if (!reply.empty()) {
    snapshot.driver_answered = true;
    snapshot.tx_packets = reply_number(reply, "tx_packets");
    snapshot.rx_packets = reply_number(reply, "rx_packets");
    snapshot.xrun_total = static_cast<uint32_t>(reply_number(reply, "underruns") + reply_number(reply, "overruns"));
    snapshot.online = cli::find_reply_field(reply, "server_active") == "true";
  }
  return snapshot;
}

std::chrono::milliseconds next_poll_pause(bool driver_answered, std::chrono::milliseconds previous) {
  if (driver_answered) return kPollPeriod;
  // From 200 ms, unanswered polls give 400, 800, 1600 and then 2000, as 3200 is clamped; one
  // answer returns the pause to 200.
  return std::clamp(previous * 2, kPollPeriod, kMaxPollBackoff);
}

void PollPause::wait(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping, so a stop() that came earlier ends the wait at once,
  // and a spurious wake-up does not end it.
  wake_.wait_for(lock, pause, [this] { return stopped_; });
}

void PollPause::stop() {
  {
    // Setting the flag under the mutex keeps it from slipping in between a waiter's test and its
    // sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

void poll_loop(std::atomic<bool>* running, DiscoveryBeacon* beacon, BenchTui* dashboard,
               const cli::DriverCommandSender& send) {
  poll_loop_with_wait(running, beacon, dashboard, send, PollWait());
}

void poll_loop_with_wait(std::atomic<bool>* running, DiscoveryBeacon* beacon, BenchTui* dashboard,
                         const cli::DriverCommandSender& send, const PollWait& wait) {
  // The first unanswered poll waits one period, like an answered one.
  std::chrono::milliseconds pause = kPollPeriod / 2;
  while (running->load()) {
    BenchTui::SystemMetrics snapshot = poll_metrics(*beacon, send);
    pause = next_poll_pause(snapshot.driver_answered, pause);
    dashboard->update_metrics(snapshot);
    // The poll may have taken a while, so the flag is read again to avoid one more pause, up to 2
    // s, after it was cleared.
    if (!running->load()) break;
    if (wait)
      wait(pause);
    else
      std::this_thread::sleep_for(pause);
  }
}

}  // namespace kel::bench
