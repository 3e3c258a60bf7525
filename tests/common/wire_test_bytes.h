#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kel::test {

// Writes value as `width` little-endian bytes at offset (growing the buffer when needed).
inline void put_le(std::vector<uint8_t>& bytes, size_t offset, uint64_t value, size_t width) {
  if (bytes.size() < offset + width) bytes.resize(offset + width, 0);
  for (size_t i = 0; i < width; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
}

// Writes the characters of text (no NUL) at offset.
inline void put_text(std::vector<uint8_t>& bytes, size_t offset, const char* text) {
  const size_t n = std::strlen(text);
  if (bytes.size() < offset + n) bytes.resize(offset + n, 0);
  std::memcpy(bytes.data() + offset, text, n);
}

inline uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

inline uint64_t get_le(const uint8_t* bytes, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t(bytes[i]) << (8 * i);
  return v;
}

}  // namespace kel::test
