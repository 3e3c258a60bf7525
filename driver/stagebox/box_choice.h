#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/discovery/beacon_peer.h"

namespace kel::driver {

// Beacon kind of a stagebox.
constexpr uint8_t kStageboxBeaconKind = 4;
// How long a box's beacon counts as heard, in steady ns.
constexpr int64_t kBoxHeardWindowNs = 6'000'000'000;

// One box picked from a beacon's peer table.
struct BoxChoice {
  bool found = false;
  std::string address;
  std::string name;
  uint32_t interface_index = 0;
};

// Picks the box to stream to among peers of kind 4 with an address, heard within window_ns before
// now_ns and (when interface_index is non-zero) seen on that interface or an unknown one: with a
// node, the first such peer of that name; without, the one at current_address (the last of
// several), else the one with the smallest name. Not found when no peer qualifies.
BoxChoice choose_box(const std::vector<BeaconPeer>& peers, const std::string& node, uint32_t interface_index,
                     const std::string& current_address, int64_t now_ns, int64_t window_ns);

}  // namespace kel::driver
