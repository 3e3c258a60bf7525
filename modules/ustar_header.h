#pragma once
// The fields of a ustar header block that package readers use, and their rules.
#include <cstdint>
#include <string>

namespace kel::modules {

inline constexpr size_t kUstarBlock = 512;

// True when all 512 bytes are zero.
bool is_zero_block(const uint8_t* block);
// True when the five magic bytes read "ustar".
bool has_ustar_magic(const uint8_t* block);
// Reads an octal field (leading spaces, digits, then only zero bytes or spaces); false when malformed.
bool parse_octal_field(const uint8_t* field, size_t length, uint64_t* value);
// True when the unsigned byte sum, with the checksum field counted as spaces, equals the stored value.
bool header_checksum_ok(const uint8_t* block);
// The member path: prefix + "/" + name when the prefix is not empty, else name.
std::string header_path(const uint8_t* block);
// The size field's value; false when malformed.
inline bool header_size(const uint8_t* block, uint64_t* size) { return parse_octal_field(block + 124, 12, size); }
// The typeflag byte.
inline char header_typeflag(const uint8_t* block) { return static_cast<char>(block[156]); }
// The size rounded up to whole blocks.
inline uint64_t padded_size(uint64_t size) { return (size + kUstarBlock - 1) / kUstarBlock * kUstarBlock; }

}  // namespace kel::modules
