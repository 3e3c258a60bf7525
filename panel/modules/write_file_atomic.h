#pragma once
// Replacing a file through a temporary sibling that is flushed and renamed over it.
#include <cstddef>
#include <string>
#include <sys/types.h>

namespace kel::driver::modules {

// Writes data to path through the shared atomic writer (a flushed temporary sibling renamed over
// it, the folder flushed), creating missing parent folders first and giving the file exactly mode;
// true on success. On failure error names the step and
// the system's reason, err_out (when given) the error number, and a target that existed before
// is left untouched.
bool write_file_atomic(const std::string& path, const char* data, size_t size, std::string* error, mode_t mode,
                       int* err_out = nullptr);

}  // namespace kel::driver::modules
