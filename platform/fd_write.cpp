/*
 * Calls write until size bytes are accepted, so a zero size succeeds without a system call and a
 * failure can leave a leading part written.
 */
#include "platform/fd_write.h"

#include <errno.h>
#include <unistd.h>

namespace kel::platform {

bool write_all(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kel::platform
