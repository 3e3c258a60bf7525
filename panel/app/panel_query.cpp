/*
 * Turns a raw query string into a sorted map of decoded keys and values, cutting at the separators
 * first and decoding each part afterwards, so an escaped "&" or "=" stays inside its text.
 */
#include "panel/app/panel_query.h"

#include <string_view>

#include "common/text/hex_digit.h"

namespace kel::driver {

std::string url_decode(const char* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    // Both digits must lie inside length: "%4b" gives 4 * 16 + 11 = 75, "K", while a trailing "%4"
    // is copied as it stands.
    if (c == '%' && i + 2 < length) {
      const int hi = kel::text::hex_digit_value(text[i + 1]);
      const int lo = kel::text::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c == '+' ? ' ' : c);
  }
  return out;
}

std::map<std::string, std::string> parse_query(const char* text, size_t length) {
  std::map<std::string, std::string> query;
  const std::string_view all(text ? text : "", text ? length : 0);
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find('&', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view piece = all.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    // Without "=" the count is npos, so the whole piece becomes a key with an empty value.
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::string decoded_key = url_decode(key.data(), key.size());
    if (decoded_key.empty()) continue;
    query[std::move(decoded_key)] = url_decode(value.data(), value.size());
  }
  return query;
}

}  // namespace kel::driver
