/*
 * Splits the blocks that read() delivers into lines, carrying an unfinished line over into the
 * next block.
 */
#include "cli/bundle/fd_lines.h"

#include <unistd.h>

#include <cerrno>

namespace kel::cli {

void for_each_fd_line(int fd, size_t max_line_bytes, const std::function<void(const std::string&)>& on_line) {
  std::string line;
  bool too_long = false;
  std::string buf(65536, '\0');
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (!too_long) on_line(line);
        line.clear();
        too_long = false;
      } else if (!too_long) {
        // A line of exactly max_line_bytes still passes; one more byte and the rest is skipped up
        // to its line feed.
        if (line.size() >= max_line_bytes) {
          too_long = true;
          line.clear();
        } else {
          line += buf[i];
        }
      }
    }
  }
  if (!too_long && !line.empty()) on_line(line);
}

}  // namespace kel::cli
