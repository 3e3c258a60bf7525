/*
 * Reads the fields of a 512-byte ustar header straight from the raw block at fixed offsets. The
 * numeric checks rest on parse_octal_field, which writes its result only on success.
 */
#include "modules/ustar_header.h"

#include <cstring>

namespace kel::modules {

bool is_zero_block(const uint8_t* block) {
  for (size_t i = 0; i < kUstarBlock; ++i)
    if (block[i] != 0) return false;
  return true;
}

bool has_ustar_magic(const uint8_t* block) { return std::memcmp(block + 257, "ustar", 5) == 0; }

bool parse_octal_field(const uint8_t* field, size_t length, uint64_t* value) {
  size_t i = 0;
  while (i < length && field[i] == ' ') ++i;
  // A field of blanks alone is malformed, not zero.
  if (i == length || field[i] < '0' || field[i] > '7') return false;
  uint64_t v = 0;
  while (i < length && field[i] >= '0' && field[i] <= '7') {
    // One more digit multiplies by eight, and 2^61 * 8 is 2^64, which no longer fits in 64 bits.
    if (v >= (uint64_t(1) << 61)) return false;
    v = v * 8 + uint64_t(field[i] - '0');
    ++i;
  }
  for (; i < length; ++i)
    if (field[i] != 0 && field[i] != ' ') return false;
  *value = v;
  return true;
}

bool header_checksum_ok(const uint8_t* block) {
  uint64_t stored = 0;
  if (!parse_octal_field(block + 148, 8, &stored)) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kUstarBlock; ++i) sum += (i >= 148 && i < 156) ? 0x20 : block[i];
  return sum == stored;
}

namespace {

std::string field_text(const uint8_t* field, size_t length) {
  // A name that fills its field has no terminating zero, so the search and the copy both stop at
  // length.
  const void* zero = std::memchr(field, 0, length);
  const size_t n = zero ? size_t(static_cast<const uint8_t*>(zero) - field) : length;
  return std::string(reinterpret_cast<const char*>(field), n);
}

}  // namespace

std::string header_path(const uint8_t* block) {
  const std::string name = field_text(block, 100);
  const std::string prefix = field_text(block + 345, 155);
  return prefix.empty() ? name : prefix + "/" + name;
}

}  // namespace kel::modules
