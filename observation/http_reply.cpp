/*
 * Cuts one received HTTP reply into a status number and a raw body, searching the bytes in place
 * and copying only the body.
 */
#include "observation/http_reply.h"

#include <cstdint>
#include <limits>

namespace kel::driver {
namespace {

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// atoi's reading of text from pos: blanks, an optional sign, digits up to the first other character.
int32_t read_atoi(std::string_view text, size_t pos) {
  while (pos < text.size() && is_c_space(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  int64_t value = 0;
  constexpr int64_t kLimit = int64_t(std::numeric_limits<int32_t>::max()) + 1;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    value = value * 10 + (text[pos] - '0');
    // Holding value at 2147483648 after each digit keeps the next times ten far inside 64 bits;
    // negated, that limit is exactly the lowest int32_t.
    if (value > kLimit) value = kLimit;
  }
  if (negative) return int32_t(-value);
  return value > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : int32_t(value);
}

}  // namespace

std::optional<HttpReply> parse_http_reply(std::string_view received) {
  if (!received.starts_with("HTTP/")) return std::nullopt;
  const size_t space = received.find(' ');
  const size_t head_end = received.find("\r\n\r\n");
  if (space == std::string_view::npos || head_end == std::string_view::npos) return std::nullopt;
  HttpReply reply;
  reply.status = read_atoi(received, space + 1);
  // The 4 steps over the "\r\n\r\n" itself. A reply that ends right there gives an empty body,
  // since substr accepts a start equal to the size.
  reply.body.assign(received.substr(head_end + 4));
  return reply;
}

}  // namespace kel::driver
