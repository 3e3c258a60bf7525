#pragma once
// What the box HTTP client hands back: the status code and the raw body of one reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::driver {

struct HttpReply {
  int32_t status = 0;  // the number after the first space of the reply, read as atoi does; 0 when none
  std::string body;    // every byte after the first empty line, as received (no chunk decoding)
};

// Splits a whole received reply: it must begin with "HTTP/" and hold a space and "\r\n\r\n";
// no value otherwise. The status saturates at the 32-bit range instead of overflowing.
std::optional<HttpReply> parse_http_reply(std::string_view received);

}  // namespace kel::driver
