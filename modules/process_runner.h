#pragma once
#include <functional>
#include <string>
#include <vector>

namespace kel::modules {

// Runs a program from its argument vector (first element an absolute path) with standard input from
// a file (the null device when empty) and standard output and error into a file; returns the exit
// status, -1 when it could not run.
using ProcessRunner =
    std::function<int(const std::vector<std::string>& argv, const std::string& stdin_path, const std::string& output_path)>;

}  // namespace kel::modules
