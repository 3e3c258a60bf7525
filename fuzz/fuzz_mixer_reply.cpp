// links: kel_panel_modules
// Feeds arbitrary bytes as the mixer server's raw reply: a reply accepted has a positive status,
// one refused leaves status 0 and no body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "panel/modules/mixer_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  int status = -1;
  std::string body = "stale";
  const bool ok = kel::driver::modules::parse_mixer_reply(received, status, body);
  if (ok && (status <= 0 || body.size() > size)) std::abort();
  if (!ok && (status != 0 || !body.empty())) std::abort();
  return 0;
}
