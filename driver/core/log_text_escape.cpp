/*
 * Turns arbitrary text into a single printable line, byte by byte. Each byte is first built in esc
 * and then copied whole, so the output never ends in half an escape.
 */
#include "driver/core/log_text_escape.h"

namespace kel::driver {

size_t escape_log_text(const char* text, char* out, size_t out_size) {
  if (out_size == 0) return 0;
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t limit = out_size - 1;
  size_t len = 0;
  // Reading as unsigned keeps bytes of 0x80 and above from comparing as negative and being
  // escaped; null text counts as empty.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
    const unsigned char c = *p;
    char esc[4];
    size_t n = 0;
    if (c >= 0x20 && c != 0x7f) {
      esc[n++] = char(c);
    } else {
      esc[n++] = '\\';
      if (c == '\n') {
        esc[n++] = 'n';
      } else if (c == '\t') {
        esc[n++] = 't';
      } else if (c == '\r') {
        esc[n++] = 'r';
      } else {
        esc[n++] = 'x';
        esc[n++] = kHex[c >> 4];
        esc[n++] = kHex[c & 0xf];
      }
    }
    // With out_size 4 the limit is 3, so "ab" followed by a newline gives "ab": the two-byte
    // escape would need 4.
    if (len + n > limit) break;
    for (size_t k = 0; k < n; ++k) out[len++] = esc[k];
  }
  out[len] = '\0';
  return len;
}

}  // namespace kel::driver
