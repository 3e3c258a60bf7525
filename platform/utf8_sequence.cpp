/*
 * Classifies the lead byte, then counts continuation bytes up to the first bad one or the end of
 * the text.
 */
#include "platform/utf8_sequence.h"

#include <cstdint>

namespace kel::platform {

size_t utf8_sequence_prefix(const char* text, size_t size, size_t at, size_t* full_length) {
  const auto lead = static_cast<uint8_t>(text[at]);
  uint8_t second_low = 0x80;
  uint8_t second_high = 0xBF;
  size_t full = 1;
  if (lead < 0x80) {
    *full_length = 1;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    full = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    full = 3;
    if (lead == 0xE0) second_low = 0xA0;
    // ED A0 would begin a surrogate (U+D800), so after ED the second byte stops at 9F.
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    full = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    *full_length = 1;
    return 0;
  }
  *full_length = full;
  // For E2 82 at the end of the text, full is 3 and the result is 2.
  size_t n = 1;
  while (n < full && at + n < size) {
    const auto byte = static_cast<uint8_t>(text[at + n]);
    const uint8_t low = n == 1 ? second_low : 0x80;
    const uint8_t high = n == 1 ? second_high : 0xBF;
    if (byte < low || byte > high) break;
    ++n;
  }
  return n;
}

}  // namespace kel::platform
