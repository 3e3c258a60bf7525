#pragma once
// The process runner of the module code: a program started from its argument vector (no shell,
// no PATH search) with a time limit.
#include <chrono>
#include <string>
#include <vector>

#include "modules/process_runner.h"

namespace kel::modules {

// The longest a program run by run_process_posix may take before it is killed.
inline constexpr std::chrono::seconds kProcessTimeLimit{10};

// Runs argv[0] with standard input from input_path (the null device when empty) and standard output
// and error into output_path (created 0600 and truncated, never through a link); the exit status,
// or -1 when the vector is empty, the program did not start, a signal ended it, it ran past
// kProcessTimeLimit, or a file could not be read or written.
int run_process_posix(const std::vector<std::string>& argv, const std::string& input_path,
                      const std::string& output_path);

}  // namespace kel::modules
