/*
 * Picks single values out of JSON text by locating a key and reading what follows it, without
 * building a tree. json_scan_raw cuts out the value's text, and the three number readers pass that
 * text to convert, which leaves their preset result alone on failure. json_scan_string walks
 * quoted values itself, because it has to decode escapes to know where the value ends. The
 * functions share no state.
 */
#include "observation/flat_json_scanner.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "common/text/quoted_key_value.h"

namespace kel::driver {
namespace {

// Converts with the C library the way std::stoull/stod/stoll do (leading white space, a sign,
// as many characters as form a number), reporting no digits or a range error as failure, without
// the exceptions those functions throw.
template <typename T, typename Convert>
bool convert(const std::string& raw, T& out, Convert fn) {
  if (raw.empty()) return false;
  const char* begin = raw.c_str();
  char* end = nullptr;
  // The C functions set errno on a range error but do not clear it on success, so it is zeroed
  // first; the caller's value is put back afterwards.
  const int saved = errno;
  errno = 0;
  const T value = fn(begin, &end);
  // Only the start has to be a number: "48000 Hz" converts to 48000, while "Hz" leaves end at
  // begin and fails.
  const bool ok = end != begin && errno != ERANGE;
  errno = saved;
  // On failure out stays untouched, which is how the callers' fallback survives.
  if (ok) out = value;
  return ok;
}

// The unquoted value at pos: up to the first comma, closing brace, line feed or carriage return,
// without trailing spaces, tabs and carriage returns.
std::string bare_value(std::string_view text, size_t pos) {
  size_t end = text.find_first_of(",}\n\r", pos);
  if (end == std::string_view::npos) end = text.size();
  while (end > pos && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
  return std::string(text.substr(pos, end - pos));
}

// Example: U+00E9 takes the two-byte branch and gives C3 A9. Surrogates must be resolved by the
// caller, as they are not checked here.
void append_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Four hexadecimal digits at text[pos]; false when they are not there.
bool hex4(std::string_view text, size_t pos, uint32_t* out) {
  // Checked before the loop so that text cut off inside an escape is not read past its end.
  if (pos + 4 > text.size()) return false;
  uint32_t v = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    const char c = text[i];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v * 16 + uint32_t(d);
  }
  *out = v;
  return true;
}

}  // namespace

std::string json_scan_raw(std::string_view text, std::string_view key) {
  const size_t pos = kel::text::quoted_key_value_start(text, key);
  if (pos == std::string_view::npos) return {};
  if (text[pos] == '"') {
    // The search takes the next quote even after a backslash, so a value holding an escaped quote
    // is cut there; json_scan_string reads such values whole.
    const size_t close = text.find('"', pos + 1);
    if (close == std::string_view::npos) return {};
    return std::string(text.substr(pos + 1, close - pos - 1));
  }
  return bare_value(text, pos);
}

std::string json_scan_string(std::string_view text, std::string_view key) {
  size_t pos = kel::text::quoted_key_value_start(text, key);
  if (pos == std::string_view::npos) return {};
  if (text[pos] != '"') return bare_value(text, pos);
  std::string out;
  for (++pos; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash as the last character has nothing to escape, so the value counts as
    // unterminated.
    if (++pos >= text.size()) return {};
    switch (text[pos]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(text, pos + 1, &cp)) return {};
        // Leaves pos on the last hexadecimal digit; the loop's own increment then moves to the
        // next character.
        pos += 4;
        uint32_t low = 0;
        if (cp >= 0xD800 && cp < 0xDC00 && pos + 2 < text.size() && text[pos + 1] == '\\' && text[pos + 2] == 'u' &&
            hex4(text, pos + 3, &low) && low >= 0xDC00 && low < 0xE000) {
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          // Steps over the second escape as well: backslash, u and four digits.
          pos += 6;
        } else if (cp >= 0xD800 && cp < 0xE000) {
          // Only this one escape is replaced; an escape after it is decoded on its own in the next
          // turn.
          cp = 0xFFFD;
        }
        append_utf8(cp, out);
        break;
      }
      default:
        return {};
    }
  }
  // The text ended before a closing quote, so the part decoded so far is dropped rather than
  // returned as if complete.
  return {};
}

// json_scan_raw strips the quotes, so a number sent as a string, "48000", converts like a bare
// one.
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

// There is no fallback parameter, so a caller cannot tell an absent key from a value of 0.
int64_t json_scan_i64(std::string_view text, std::string_view key) {
  int64_t value = 0;
  convert(json_scan_raw(text, key), value, [](const char* s, char** e) { return int64_t(std::strtoll(s, e, 10)); });
  return value;
}

}  // namespace kel::driver
