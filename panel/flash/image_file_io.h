#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace kel::driver::flash {

// Reads exactly len bytes at offset of the descriptor, retrying interruptions and short reads;
// false when the file ends first or the read fails.
bool read_exact_at(int fd, uint64_t offset, uint8_t* buf, size_t len);

}  // namespace kel::driver::flash
