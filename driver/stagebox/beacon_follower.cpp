/*
 * Each look at the beacons runs in two stages. When the address is automatic or a node is named, a
 * box is chosen, a changed address is adopted and the lost tracker is told whether a box was
 * found. Then the socket is bound, to the configured interface if there is one, else to the
 * interface where the box's current address was recently heard.
 */
#include "driver/stagebox/beacon_follower.h"

#include <utility>
#include <vector>

#include "driver/stagebox/box_choice.h"

namespace kel::driver {

BeaconFollower::BeaconFollower(InterfaceNameLookup names) : names_(std::move(names)) {}

uint32_t BeaconFollower::bindable(uint32_t interface_index) const {
  if (interface_index == 0) return 0;
  const std::string name = names_.name(interface_index);
  // The test is on the first two characters, so lo and lo0 both give 0; an empty name passes and
  // keeps its index.
  return name.compare(0, 2, "lo") == 0 ? 0 : interface_index;
}

BeaconFollowOutcome BeaconFollower::follow(IStageboxBoxLink& link, BoxLostTracker& tracker, int64_t now_ns) const {
  BeaconFollowOutcome outcome;
  std::vector<BeaconPeer> peers;
  if (!link.beacon_peers(&peers)) return outcome;

  StageboxBoxSettings settings = link.box_settings();
  const uint32_t configured_index = names_.index(settings.interface_name);

  if (settings.auto_address || !settings.node.empty()) {
    const BoxChoice choice =
        choose_box(peers, settings.node, configured_index, settings.box_address, now_ns, kBoxHeardWindowNs);
    if (choice.found && choice.address != settings.box_address) {
      link.adopt_box_address(choice.address);
      // The local copy must follow the adopted address, because the interface search below
      // compares peers with it.
      settings.box_address = choice.address;
      outcome.learned = true;
      outcome.learned_address = choice.address;
      outcome.learned_node = choice.name;
    }
    uint32_t seconds = 0;
    // A box with a fixed address and no node never gets here, so it raises no lost warning.
    if (tracker.observe(choice.found, now_ns, &seconds)) {
      outcome.lost = true;
      outcome.lost_address = settings.box_address;
      outcome.lost_seconds = seconds;
    }
  }

  if (configured_index != 0) {
    link.bind_to_interface(bindable(configured_index));
    return outcome;
  }
  // If no fresh beacon matches, no bind call is made on this look.
  for (const auto& p : peers) {
    if (p.kind != kStageboxBeaconKind || p.ip != settings.box_address || p.ifindex == 0) continue;
    if (now_ns - p.last_seen > kBoxHeardWindowNs) continue;
    link.bind_to_interface(bindable(p.ifindex));
    break;
  }
  return outcome;
}

}  // namespace kel::driver
