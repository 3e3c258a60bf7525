#pragma once
#include <cstdint>

namespace kel::platform {

// Packs a four-character code: the first character is the most significant byte.
constexpr uint32_t four_cc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// Writes a four-character code as text into out (5 bytes, NUL-terminated).
inline void four_cc_text(uint32_t code, char out[5]) {
  out[0] = char(code >> 24);
  out[1] = char(code >> 16);
  out[2] = char(code >> 8);
  out[3] = char(code);
  out[4] = 0;
}

}  // namespace kel::platform
