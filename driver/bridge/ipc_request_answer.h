#pragma once
#include <string>
#include <string_view>

#include "driver/bridge/i_driver_ipc_handler.h"

namespace kel::driver {

// Serves one received request: passes its matched command to the handler, then returns the
// telemetry reply of a fresh snapshot. Exceptions from the handler propagate to the caller.
std::string answer_ipc_request(std::string_view received, IDriverIpcHandler& handler);

}  // namespace kel::driver
