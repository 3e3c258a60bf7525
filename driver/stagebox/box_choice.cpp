/*
 * Filters the heard peers down to usable boxes and picks one, by node name if given, otherwise
 * preferring the box already in use so that the choice stays put while that box is heard.
 */
#include "driver/stagebox/box_choice.h"

namespace kel::driver {
namespace {

BoxChoice chosen(const BeaconPeer& peer) { return BoxChoice{true, peer.ip, peer.name, peer.ifindex}; }

}  // namespace

BoxChoice choose_box(const std::vector<BeaconPeer>& peers, const std::string& node, uint32_t interface_index,
                     const std::string& current_address, int64_t now_ns, int64_t window_ns) {
  auto candidate = [&](const BeaconPeer& p) {
    if (p.kind != kStageboxBeaconKind || p.ip.empty()) return false;
    if (now_ns - p.last_seen > window_ns) return false;
    return interface_index == 0 || p.ifindex == 0 || p.ifindex == interface_index;
  };

  if (!node.empty()) {
    for (const auto& p : peers)
      if (candidate(p) && p.name == node) return chosen(p);
    // A named node that isn't heard gives no box at all, rather than falling back to another one.
    return {};
  }

  const BeaconPeer* at_current = nullptr;
  const BeaconPeer* smallest = nullptr;
  for (const auto& p : peers) {
    if (!candidate(p)) continue;
    if (p.ip == current_address) at_current = &p;
    // The strict comparison keeps the first of equally named peers, and the name order makes the
    // pick independent of table order when names differ.
    if (!smallest || p.name < smallest->name) smallest = &p;
  }
  if (at_current) return chosen(*at_current);
  if (smallest) return chosen(*smallest);
  return {};
}

}  // namespace kel::driver
