#include "common/text/json_escape.h"

namespace kel::driver {
namespace {

// The second character of a control byte's two-character escape under controls; 0 when the byte
// is written as \u00xx.
char short_escape(unsigned char byte, JsonControlEscapes controls) {
  switch (byte) {
    case '\n':
      return 'n';
    case '\t':
      return controls == JsonControlEscapes::kLineFeed ? 0 : 't';
    case '\r':
      return controls == JsonControlEscapes::kLineFeed ? 0 : 'r';
    case '\b':
      return controls == JsonControlEscapes::kAll ? 'b' : 0;
    case '\f':
      return controls == JsonControlEscapes::kAll ? 'f' : 0;
    default:
      return 0;
  }
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view text, JsonControlEscapes controls) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the 0x20 test below, so
    // UTF-8 text would be escaped as control bytes.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += ch;
    } else if (byte >= 0x20) {
      out += ch;
    } else if (const char letter = short_escape(byte, controls)) {
      out += '\\';
      out += letter;
    } else {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
      out.append(escape, sizeof escape);
    }
  }
}

std::string json_escape(std::string_view text, JsonControlEscapes controls) {
  std::string out;
  out.reserve(text.size() + 8);
  append_json_escaped(out, text, controls);
  return out;
}

std::string escape_json(const std::string& text) { return escape_json_with_controls(text.data(), text.size()); }

std::string escape_json_with_controls(const char* data, size_t length) {
  if (!data) return {};
  return json_escape(std::string_view(data, length), JsonControlEscapes::kLineAndTab);
}

std::string json_quote(const char* data, size_t length) {
  std::string out;
  out.reserve(length + 10);
  out.push_back('"');
  // A null data still yields a valid literal, the empty string "".
  if (data) append_json_escaped(out, std::string_view(data, length), JsonControlEscapes::kLineAndTab);
  out.push_back('"');
  return out;
}

std::string json_quote(const std::string& text) { return json_quote(text.data(), text.size()); }

}  // namespace kel::driver
