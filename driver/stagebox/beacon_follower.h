#pragma once
#include <cstdint>
#include <string>

#include "driver/stagebox/box_lost_tracker.h"
#include "driver/stagebox/i_stagebox_box_link.h"
#include "driver/stagebox/interface_name_lookup.h"

namespace kel::driver {

// What one look at the beacons changed and what its device should say about it.
struct BeaconFollowOutcome {
  bool learned = false;  // the transport took a new box address from a beacon
  std::string learned_address;
  std::string learned_node;
  bool lost = false;  // the box's beacon has not been heard for a while: warn
  std::string lost_address;
  uint32_t lost_seconds = 0;
};

// Lets a transport follow its box by the beacons it hears: picks the box, adopts its address when
// it moved, binds the socket to the interface where the box is seen and tracks a box gone quiet.
class BeaconFollower {
 public:
  explicit BeaconFollower(InterfaceNameLookup names = {});

  // One look at the link's beacon at now_ns (steady ns); nothing happens when it has no beacon.
  BeaconFollowOutcome follow(IStageboxBoxLink& link, BoxLostTracker& tracker, int64_t now_ns) const;

 private:
  // The index to bind to: 0 instead of a loopback interface.
  uint32_t bindable(uint32_t interface_index) const;

  InterfaceNameLookup names_;
};

}  // namespace kel::driver
