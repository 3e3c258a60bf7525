/*
 * Takes the status code and body out of a raw HTTP reply, clearing both outputs first so that a
 * rejected reply leaves nothing from an earlier one.
 */
#include "panel/modules/mixer_reply.h"

#include <climits>
#include <cstdint>
#include <string>

#include "panel/modules/mixer_port.h"

namespace kel::driver::modules {

bool parse_mixer_reply(std::string_view received, int& status, std::string& body) {
  status = 0;
  body.clear();
  if (received.size() < 2) return false;
  const size_t line_end = received.find("\r\n");
  if (line_end == std::string_view::npos) return false;
  const std::string_view line = received.substr(0, line_end);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() - space - 1 < 3) return false;
  // For "HTTP/1.1 200 OK" the text after the first space is "200 OK", and reading stops at the
  // next space, giving 200.
  const int64_t code = read_decimal(std::string(line.substr(space + 1)).c_str());
  if (code <= 0) return false;
  status = code > INT_MAX ? INT_MAX : static_cast<int>(code);
  const size_t head_end = received.find("\r\n\r\n");
  if (head_end != std::string_view::npos) body.assign(received.substr(head_end + 4));
  return true;
}

}  // namespace kel::driver::modules
