#include "common/config/config_scanner.h"

#include <cstdint>
#include <cstdio>

#include "common/text/hex_digit.h"
#include "common/text/quoted_key_value.h"

namespace kel::driver {
namespace {

constexpr int64_t kScanStopAbove = 100000;
// The white space the settings files may hold between a colon and its value.
constexpr std::string_view kConfigBlanks = " \t\n\r\v\f";

void append_u00(std::string& out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
  out.append(buf);
}

}  // namespace

int scan_config_int(std::string_view text, std::string_view key) {
  size_t pos = kel::text::quoted_key_value_start(text, key, kConfigBlanks);
  if (pos == std::string_view::npos) return 0;
  int64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && value <= kScanStopAbove) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  return int(value);
}

std::string scan_config_string(std::string_view text, std::string_view key) {
  size_t pos = kel::text::quoted_key_value_start(text, key, kConfigBlanks);
  if (pos == std::string_view::npos || pos >= text.size() || text[pos] != '"') return {};
  ++pos;
  std::string value;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') return value;
    if (c != '\\' || pos + 1 >= text.size()) {
      value.push_back(c);
      ++pos;
      continue;
    }
    const char e = text[pos + 1];
    switch (e) {
      case '"': value.push_back('"'); pos += 2; continue;
      case '\\': value.push_back('\\'); pos += 2; continue;
      case 'n': value.push_back('\n'); pos += 2; continue;
      case 't': value.push_back('\t'); pos += 2; continue;
      case 'r': value.push_back('\r'); pos += 2; continue;
      case 'u':
        if (pos + 5 < text.size() && text[pos + 2] == '0' && text[pos + 3] == '0') {
          const int hi = kel::text::hex_digit_value(text[pos + 4]);
          const int lo = kel::text::hex_digit_value(text[pos + 5]);
          if (hi >= 0 && hi < 8 && lo >= 0) {
            value.push_back(char(hi * 16 + lo));
            pos += 6;
            continue;
          }
        }
        break;
      default:
        break;
    }
    // Not an escape this reader knows: the backslash is an ordinary byte.
    value.push_back('\\');
    ++pos;
  }
  return {};  // no closing quote
}

std::string escape_config_string(std::string_view value, std::initializer_list<std::string_view> keys) {
  // The scanner matches a key's quoted text at any raw quote; inside a written value the only raw
  // quotes that can start such a match are the opening quote and an escaped quote, and the only
  // one that can end it is the closing quote.
  size_t guarded = std::string_view::npos;
  for (std::string_view key : keys) {
    if (key.empty() || !value.ends_with(key)) continue;
    const size_t start = value.size() - key.size();
    if (start == 0 || value[start - 1] == '"') guarded = start;
  }

  std::string out;
  out.reserve(value.size() + 8);
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (i == guarded) {
      append_u00(out, c);
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (c < 0x20)
          append_u00(out, c);
        else
          out.push_back(char(c));
    }
  }
  return out;
}

}  // namespace kel::driver
