// links: kel_cli_dashboard
// The dashboard's feeds: two status replies of the driver (each led by a 16-bit little-endian
// length) and then a run of beacon announcements (each led by a length byte and a time step byte,
// as the peer table hears them). The live peers and each reply become a poll's snapshot, which the
// dashboard stores, logs the alerts of and draws in its Network, Alerts and Logs views; the second
// reply is also the answer to a command typed on the dashboard.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/dashboard/bench_poller.h"
#include "cli/dashboard/bench_tui.h"
#include "cli/dashboard/element_layout.h"
#include "common/discovery/beacon_datagram.h"
#include "common/discovery/beacon_peer_table.h"
#include "common/discovery/discovery_beacon.h"
#include "fuzz/fuzz_announcement_run.h"

namespace {

using kel::bench::BenchTui;

void check(bool ok) {
  if (!ok) std::abort();
}

// A beacon that never opens its socket: its live peers are the ones the harness heard.
class HeardPeersBeacon : public kel::DiscoveryBeacon {
 public:
  HeardPeersBeacon() : kel::DiscoveryBeacon("kel-driver-cli", 2, 0, 0) {}
  std::vector<kel::BeaconPeer> live_peers() const override { return peers; }
  std::vector<kel::BeaconPeer> peers;
};

// The next reply: a 16-bit length, then that many bytes (fewer at the input's end).
std::string take_reply(const uint8_t*& data, size_t& size) {
  if (size < 2) {
    data += size;
    size = 0;
    return std::string();
  }
  const size_t length = std::min<size_t>(size_t(data[0]) | size_t(data[1]) << 8, size - 2);
  std::string reply(reinterpret_cast<const char*>(data + 2), length);
  data += 2 + length;
  size -= 2 + length;
  return reply;
}

std::vector<kel::BeaconPeer> live_peers_heard(const uint8_t* data, size_t size) {
  kel::BeaconPeerTable table(8);
  const int64_t now_ns = kel::fuzz::for_each_announcement(
      data, size, [&](const std::optional<kel::BeaconPeer>& peer, uint32_t sender, int64_t at_ns) {
        if (peer) table.record_announce(*peer, "10.77.0." + std::to_string(sender % 250 + 1), sender % 3, at_ns);
      });
  return table.live(now_ns);
}

void check_snapshot(const BenchTui::SystemMetrics& m, const std::vector<kel::BeaconPeer>& peers,
                    const std::string& reply) {
  check(m.peers.size() == peers.size());
  for (size_t i = 0; i < peers.size(); ++i) {
    check(m.peers[i].id == peers[i].name && m.peers[i].ip == peers[i].ip && m.peers[i].port == 5100);
    check(m.peers[i].type == (peers[i].kind == 1 ? "Server" : peers[i].kind == 2 ? "Driver" : "Bench"));
  }
  check(m.driver_answered == !reply.empty());
  if (reply.empty()) check(!m.online && m.tx_packets == 0 && m.rx_packets == 0 && m.xrun_total == 0);
  check(!m.link_figures_known);
}

// Draws over one grid kept between inputs (a 100 x 30 terminal), so no input pays for a fresh one.
void draw(const kel::term::Element& view) {
  static kel::term::CellGrid grid(100, 30);
  kel::term::render_element(view, grid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string first = take_reply(data, size);
  const std::string second = take_reply(data, size);
  static HeardPeersBeacon beacon;
  beacon.peers = live_peers_heard(data, size);

  BenchTui dashboard;
  dashboard.set_command([&second](const std::string&) { return second; });
  for (const std::string* reply : {&first, &second}) {
    BenchTui::SystemMetrics m = kel::bench::poll_metrics(beacon, [reply](const std::string& command) {
      check(command == "status");
      return *reply;
    });
    check_snapshot(m, beacon.peers, *reply);
    dashboard.update_metrics(m);
    check(dashboard.metrics_snapshot() == m);
  }
  dashboard.send_command("status");
  draw(dashboard.render_network(dashboard.metrics_snapshot()));
  draw(dashboard.render_alerts());
  draw(dashboard.render_logs());
  return 0;
}
