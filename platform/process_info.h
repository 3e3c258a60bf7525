#pragma once
#include <sys/types.h>

namespace kel::platform {

// Copies the short name of a running process into buffer; returns its length, or 0 when it cannot be read.
int process_name(pid_t pid, char* buffer, int size);

}  // namespace kel::platform
