#pragma once
// Bytes from the system's cryptographic random source (the arc4random_buf of other systems).
#include <cstddef>

namespace kel::platform {

// Fills size bytes at out with cryptographically random bytes; false (out unspecified) when the
// system source cannot be read.
bool random_bytes(void* out, size_t size);

}  // namespace kel::platform
