// links: kel_common
// The peer table a discovery beacon fills from what any host on the subnet announces: a run of
// datagrams (each led by a length byte and a time step byte) parsed and recorded into a small
// table. The table stays within its capacity, one peer per name in name order, and the live peers
// are among those kept.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/discovery/beacon_datagram.h"
#include "common/discovery/beacon_peer_table.h"
#include "fuzz/fuzz_announcement_run.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kCapacity = 8;
  kel::BeaconPeerTable table(kCapacity);
  const int64_t now_ns = kel::fuzz::for_each_announcement(
      data, size, [&](const std::optional<kel::BeaconPeer>& peer, uint32_t sender, int64_t at_ns) {
        if (!peer) return;
        table.record_announce(*peer, "10.77.0." + std::to_string(sender % 250 + 1), sender % 3, at_ns);
        if (sender % 2 == 0) table.store_rtt(peer->name, 0.25 * (sender % 9));
      });
  const std::vector<kel::BeaconPeer> all = table.all();
  check(all.size() == table.size() && all.size() <= kCapacity);
  for (size_t i = 0; i < all.size(); ++i) {
    check(all[i].name.size() <= kel::kBeaconNameField && all[i].name.find('\0') == std::string::npos);
    check(i == 0 || all[i - 1].name < all[i].name);
  }
  const std::vector<kel::BeaconPeer> live = table.live(now_ns);
  size_t at = 0;
  for (const kel::BeaconPeer& p : live) {
    while (at < all.size() && all[at].name != p.name) ++at;
    check(at < all.size());
    check(now_ns - p.last_seen <= kel::kBeaconLiveWindowNs);
  }
  return 0;
}
