#pragma once
#include <cstddef>

namespace kel::driver {

// Copies a NUL-terminated text into out (at most out_size - 1 bytes plus a NUL), writing control
// bytes (below 0x20, and 0x7f) as \n, \t, \r or \xNN so the text stays on one line; bytes of 0x80
// and above are copied unchanged. An escape that does not fit is left out together with the rest.
// Returns the length written; 0 (and no NUL) when out_size is 0.
size_t escape_log_text(const char* text, char* out, size_t out_size);

}  // namespace kel::driver
