#pragma once
// Writing files that only this user may read, never through a symbolic link.
#include <cstddef>
#include <string>

namespace kel::modules {

// Writes all n bytes to the descriptor, going on after interruptions; false on any write error.
bool write_all(int fd, const void* data, size_t n);
// Creates the file with mode 0600 (when exclusive, only where nothing stands, not even a link;
// otherwise truncating a regular file) and writes the bytes; *created tells whether it was made
// or opened, so a failed write can still be cleaned up. False on any failure.
bool write_private_file(const std::string& path, const std::string& bytes, bool exclusive, bool* created = nullptr);

}  // namespace kel::modules
