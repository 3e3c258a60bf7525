/*
 * Turns bytes into JSON string text through one shared loop, append_escaped(), which the public
 * functions wrap with a reserved buffer and, for json_quote(), the surrounding quotes.
 */
#include "common/text/json_escapers.h"

namespace kel::driver {
namespace {

// Reads data without a null test; both callers make that test first.
void append_escaped(std::string& out, const char* data, size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof(esc));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

}  // namespace

std::string escape_json(const std::string& text) { return escape_json_with_controls(text.data(), text.size()); }

std::string escape_json_with_controls(const char* data, size_t length) {
  std::string out;
  out.reserve(length + 8);
  if (data) append_escaped(out, data, length);
  return out;
}

std::string json_quote(const char* data, size_t length) {
  std::string out;
  out.reserve(length + 10);
  out.push_back('"');
  // Null data skips the loop but keeps both quotes.
  if (data) append_escaped(out, data, length);
  out.push_back('"');
  return out;
}

std::string json_quote(const std::string& text) { return json_quote(text.data(), text.size()); }

}  // namespace kel::driver
