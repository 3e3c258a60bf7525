#pragma once
// Opening and reading the driver's log files. Every file is opened without following a symbolic
// link in its last component and must be a regular file; new files get mode 0644.
#include <cstddef>
#include <cstdio>

namespace kel::driver {

// Opens (creating it when missing) a regular file for appending; null on failure.
FILE* open_log_for_append(const char* path);
// The same, for a name inside an already opened folder; null on failure.
FILE* open_log_for_append_at(int dir_fd, const char* name);
// Reads up to cap bytes from the start of a regular file into buf; returns the count, 0 on failure.
size_t read_log_head(const char* path, char* buf, size_t cap);

}  // namespace kel::driver
