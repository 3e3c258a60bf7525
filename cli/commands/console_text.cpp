/*
 * Copies text byte by byte, writing control bytes as visible escapes.
 */
#include "cli/commands/console_text.h"

namespace kel::cli {

std::string console_safe_text(std::string_view outside) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(outside.size());
  for (const char ch : outside) {
    // char may be signed; without the cast, UTF-8 bytes from 0x80 up could turn negative and be
    // escaped as control bytes.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      // The high half comes first: the escape byte 0x1B becomes \x1b.
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

void print_outside_text(std::ostream& out, std::string_view outside) { out << console_safe_text(outside); }

}  // namespace kel::cli
