#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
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

// Bytes written as hex text; spaces and line breaks between byte pairs are ignored. Aborts on
// anything else, so a typo in a fixture cannot pass silently.
inline std::vector<uint8_t> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n') {
      if (high >= 0) std::abort();
      continue;
    }
    const int v = nibble(c);
    if (v < 0) std::abort();
    if (high < 0) {
      high = v;
    } else {
      out.push_back(uint8_t(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) std::abort();
  return out;
}

// A run of hex bytes at an offset of a fixture.
struct HexRun {
  size_t offset;
  std::string_view hex;
};

// Writes each run's bytes at its offset (growing the buffer when needed).
inline void put_hex(std::vector<uint8_t>& bytes, std::initializer_list<HexRun> runs) {
  for (const HexRun& r : runs) {
    const std::vector<uint8_t> b = from_hex(r.hex);
    if (bytes.size() < r.offset + b.size()) bytes.resize(r.offset + b.size(), 0);
    std::memcpy(bytes.data() + r.offset, b.data(), b.size());
  }
}

// A zero-filled fixture of length bytes with the hex runs placed at their offsets.
inline std::vector<uint8_t> hex_fixture(size_t length, std::initializer_list<HexRun> runs) {
  std::vector<uint8_t> bytes(length, 0);
  put_hex(bytes, runs);
  return bytes;
}

}  // namespace kel::test
