#include "cli/commands/http_chunked_body.h"

#include <strings.h>

#include <cstring>

#include "common/http/http_headers.h"
#include "common/text/hex_digit.h"

namespace kel::cli {
std::optional<std::string> decode_chunked_body(std::string_view body) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t line_end = body.find("\r\n", pos);
    if (line_end == std::string_view::npos) return std::nullopt;
    size_t size = 0;
    size_t digits = 0;
    for (size_t i = pos; i < line_end && kel::text::hex_digit_value(body[i]) >= 0; ++i, ++digits) {
      if (size > (size_t(1) << 40)) return std::nullopt;
      size = size * 16 + size_t(kel::text::hex_digit_value(body[i]));
    }
    if (digits == 0) return std::nullopt;
    pos = line_end + 2;
    if (size == 0) return out;
    if (body.size() - pos < size + 2 || body.substr(pos + size, 2) != "\r\n") return std::nullopt;
    out.append(body.substr(pos, size));
    pos += size + 2;
  }
}

bool is_chunked_header(std::string_view head) {
  const std::string value = driver::http_header_value(std::string(head), "Transfer-Encoding");
  return ::strcasestr(value.c_str(), "chunked") != nullptr;
}

}  // namespace kel::cli
