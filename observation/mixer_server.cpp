/*
 * Finds the mixer server's HTTP port in two environment variables, where 0 stands for no usable
 * value and passes the choice on to the next source.
 */
#include "observation/mixer_server.h"

#include <cstdlib>

namespace kel::driver {

uint16_t leading_port_number(const char* text) {
  if (text == nullptr) return 0;
  uint32_t value = 0;
  bool any = false;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    any = true;
    value = value * 10 + uint32_t(*p - '0');
    // Testing after each digit keeps value at 655359 or less, so uint32_t cannot overflow however
    // long the number is.
    if (value > 65535) return 0;
  }
  return any ? uint16_t(value) : 0;
}

uint16_t mixer_http_port_from(const char* http_port, const char* mixer_http_port) {
  if (const uint16_t port = leading_port_number(http_port)) return port;
  if (const uint16_t port = leading_port_number(mixer_http_port)) return port;
  return kMixerServerDefaultPort;
}

uint16_t mixer_http_port() {
  return mixer_http_port_from(std::getenv("KEL_HTTP_PORT"), std::getenv("KEL_MIXER_HTTP_PORT"));
}

}  // namespace kel::driver
