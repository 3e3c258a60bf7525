/*
 * Picks single values out of JSON text by searching for the quoted key, without parsing the
 * structure. json_scan_raw finds the value and returns its characters. The typed readers pass
 * these to convert, which turns them into a number or leaves the preset value in place. A quoted
 * number thus reads like a bare one.
 */
#include "panel/sources/flat_json_scanner.h"

#include <cerrno>
#include <cstdlib>

namespace kel::driver {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Converts with the C library the way std::stoull/stod/stoll do (leading white space, a sign,
// as many characters as form a number), reporting no digits or a range error as failure, without
// the exceptions those functions throw.
template <typename T, typename Convert>
bool convert(const std::string& raw, T& out, Convert fn) {
  if (raw.empty()) return false;
  const char* begin = raw.c_str();
  char* end = nullptr;
  // The strto functions set errno only on error, so it is cleared to keep an old ERANGE from
  // counting as a failure, then restored for the caller.
  const int saved = errno;
  errno = 0;
  const T value = fn(begin, &end);
  const bool ok = end != begin && errno != ERANGE;
  errno = saved;
  if (ok) out = value;
  return ok;
}

}  // namespace

std::string json_scan_raw(std::string_view text, std::string_view key) {
  // With its quotes, the key rate is not found inside "max_rate".
  std::string needle;
  needle.reserve(key.size() + 2);
  needle.push_back('"');
  needle.append(key);
  needle.push_back('"');
  const size_t at = text.find(needle);
  if (at == std::string_view::npos) return {};
  size_t pos = text.find(':', at + needle.size());
  if (pos == std::string_view::npos) return {};
  ++pos;
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  if (pos >= text.size()) return {};
  if (text[pos] == '"') {
    const size_t close = text.find('"', pos + 1);
    if (close == std::string_view::npos) return {};
    return std::string(text.substr(pos + 1, close - pos - 1));
  }
  // A bare value runs to a comma, closing brace or line end. In {"a": 12 , "b": 3} the cut for a
  // is "12 ", trimmed below to "12".
  size_t end = text.find_first_of(",}\n\r", pos);
  if (end == std::string_view::npos) end = text.size();
  while (end > pos && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
  return std::string(text.substr(pos, end - pos));
}

uint64_t json_scan_u64(std::string_view text, std::string_view key, uint64_t fallback) {
  uint64_t value = fallback;
  convert(json_scan_raw(text, key), value, [](const char* s, char** e) { return uint64_t(std::strtoull(s, e, 10)); });
  return value;
}

double json_scan_double(std::string_view text, std::string_view key, double fallback) {
  double value = fallback;
  convert(json_scan_raw(text, key), value, [](const char* s, char** e) { return std::strtod(s, e); });
  return value;
}

int64_t json_scan_i64(std::string_view text, std::string_view key) {
  int64_t value = 0;
  convert(json_scan_raw(text, key), value, [](const char* s, char** e) { return int64_t(std::strtoll(s, e, 10)); });
  return value;
}

}  // namespace kel::driver
