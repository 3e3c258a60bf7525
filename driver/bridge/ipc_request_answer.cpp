/*
 * Ties command matching, the handler and the JSON writer together; the command runs before the
 * snapshot is taken.
 */
#include "driver/bridge/ipc_request_answer.h"

#include "driver/bridge/driver_telemetry_json.h"
#include "driver/bridge/ipc_command_match.h"

namespace kel::driver {

std::string answer_ipc_request(std::string_view received, IDriverIpcHandler& handler) {
  handler.handle_ipc_command(match_ipc_command(ipc_request_text(received)));
  return driver_telemetry_json(handler.collect_telemetry());
}

}  // namespace kel::driver
