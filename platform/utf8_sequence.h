#pragma once
#include <cstddef>

namespace kel::platform {

// Reads the UTF-8 sequence that starts at text[at] (at < size): sets *full_length to the length its
// lead byte announces (1 for a lead byte that starts no sequence) and returns how many of its bytes
// are present and well-formed (no overlong form, surrogate or value beyond U+10FFFF); equal to
// *full_length for a complete sequence, 0 when the lead byte itself is invalid.
size_t utf8_sequence_prefix(const char* text, size_t size, size_t at, size_t* full_length);

}  // namespace kel::platform
