// links: kel_panel_sources
// Feeds the box HTTP client's reply parser arbitrary received bytes. Checks what it promises: a
// reply only for text that begins with "HTTP/" and holds a complete head, and a body that is
// exactly the bytes after the first empty line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "observation/http_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const auto reply = kel::driver::parse_http_reply(received);
  const size_t head_end = received.find("\r\n\r\n");
  const bool well_formed =
      received.starts_with("HTTP/") && received.find(' ') != std::string_view::npos && head_end != std::string_view::npos;
  if (reply.has_value() != well_formed) std::abort();
  if (reply && reply->body != received.substr(head_end + 4)) std::abort();
  return 0;
}
