#pragma once
#include <string>

namespace kel::driver {

// The driver status document of /api/status from the system's sources and the panel's box
// registry. Never fails.
std::string build_full_driver_status_json();

}  // namespace kel::driver
