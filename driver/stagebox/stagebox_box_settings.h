#pragma once
#include <string>

namespace kel::driver {

// How a transport addresses its box, copied in one piece.
struct StageboxBoxSettings {
  std::string box_address;     // dotted IPv4 text of the current destination
  bool auto_address = false;   // the configuration named no box address: follow the beacons
  std::string node;            // beacon name of the box to follow; empty: any
  std::string interface_name;  // interface for box traffic; empty: any
};

}  // namespace kel::driver
