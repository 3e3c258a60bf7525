#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kel::modules {

// Runs a program from its argument vector (first element an absolute path) with standard input from
// a file (the null device when empty) and standard output and error into a file; returns the exit
// status, -1 when it could not run.
using ProcessRunner =
    std::function<int(const std::vector<std::string>& argv, const std::string& stdin_path, const std::string& output_path)>;

// The same within a time limit: a program still running at limit is ended and counts as -1.
using TimedProcessRunner = std::function<int(const std::vector<std::string>& argv, const std::string& stdin_path,
                                             const std::string& output_path, std::chrono::milliseconds limit)>;

}  // namespace kel::modules
