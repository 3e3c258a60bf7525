#pragma once
#include <string>

namespace kel::driver {

// The /api/status document this build answers while it carries no driver status builder: a bare
// success object.
// TODO(wiring): replaced by the driver status document builder when it lands.
std::string placeholder_driver_status_json();

}  // namespace kel::driver
