#include "panel/flash/progress_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kel::driver::flash {

void write_progress_file(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  const std::string temp = path + ".part";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  size_t put = 0;
  while (put < text.size()) {
    const ssize_t n = ::write(fd, text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += size_t(n);
  }
  ::close(fd);
  if (put < text.size() || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace kel::driver::flash
