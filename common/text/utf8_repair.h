#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kel::driver {

// The text with every ill-formed UTF-8 sequence (stray, overlong, surrogate, cut short or beyond
// U+10FFFF) replaced by U+FFFD, one per maximal ill-formed part; well-formed text comes back unchanged.
std::string repair_utf8(std::string_view text);

// The end of a program's output for a message: the text without its trailing line breaks, with
// ill-formed UTF-8 repaired as repair_utf8 does, then at most its last max_bytes bytes, begun at a
// character boundary; always valid UTF-8.
std::string output_tail(std::string_view text, size_t max_bytes);

// Makes a text that came from the network fit to store and show, without allocating: reads data up
// to length bytes or its first NUL; drops control characters (U+0000..U+001F, U+007F..U+009F);
// replaces each ill-formed part by U+FFFD, except a sequence cut short by the end of the field,
// which is dropped; and writes whole characters only, at most capacity - 1 bytes, always followed by
// a NUL. Returns the bytes written before the NUL (0 for a capacity of 0, which writes nothing).
size_t clean_network_text(const char* data, size_t length, char* out, size_t capacity);

// The same into a string of at most max_bytes bytes.
std::string clean_network_text(std::string_view text, size_t max_bytes);

// The length of the longest prefix of text[0, length) that is at most limit bytes and does not end
// inside a UTF-8 sequence (for cutting well-formed text to a field).
size_t utf8_cut_length(const char* text, size_t length, size_t limit);

}  // namespace kel::driver
