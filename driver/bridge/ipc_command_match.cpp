/*
 * Boils the bytes of one IPC read down to a command word, or to the text itself when no known
 * pattern fits.
 */
#include "driver/bridge/ipc_command_match.h"

namespace kel::driver {

std::string_view ipc_request_text(std::string_view received) {
  received = received.substr(0, kIpcMaxRequestBytes);
  return received.substr(0, received.find('\0'));
}

std::string match_ipc_command(std::string_view request) {
  const auto contains = [request](std::string_view pattern) {
    return request.find(pattern) != std::string_view::npos;
  };
  // The patterns match only JSON written without spaces around the colon, and the first that fits
  // decides.
  if (contains("\"cmd\":\"reset\"")) return "reset";
  if (request == "reset" || request == "reset\n") return "reset";
  if (contains("\"cmd\":\"test_tone\"")) return "test_tone";
  if (contains("\"cmd\":\"routing\"")) return "routing";
  return std::string(request);
}

}  // namespace kel::driver
