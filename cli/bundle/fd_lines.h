#pragma once
// Reading an open file line by line with a bound on the line length.
#include <cstddef>
#include <functional>
#include <string>

namespace kel::cli {

// Calls on_line for every line read from fd to its end, without its line feed (the last line
// needs none); a line longer than max_line_bytes is passed over. A read error ends the reading.
void for_each_fd_line(int fd, size_t max_line_bytes, const std::function<void(const std::string&)>& on_line);

}  // namespace kel::cli
