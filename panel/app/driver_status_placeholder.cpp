/*
 * Supplies a fixed success object as the driver status text.
 */
#include "panel/app/driver_status_placeholder.h"

namespace kel::driver {

std::string placeholder_driver_status_json() { return "{\"ok\":true}"; }

}  // namespace kel::driver
