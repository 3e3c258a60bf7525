#pragma once
#include <sys/types.h>

namespace kel::platform {

// Copies the short name of a running process into buffer; returns its length, or 0 when it cannot be read.
int process_name(pid_t pid, char* buffer, int size);

}  // namespace kel::platform

#include <string>

namespace kel::platform {

// The folder that holds this process's executable; empty when it cannot be read.
std::string executable_dir();

}  // namespace kel::platform
