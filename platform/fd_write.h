#pragma once
// Writing a whole buffer to a descriptor.
#include <cstddef>

namespace kel::platform {

// Writes every byte of data to fd, repeating after interruptions and short writes; false when a
// write fails or writes nothing.
bool write_all(int fd, const void* data, size_t size);

}  // namespace kel::platform
