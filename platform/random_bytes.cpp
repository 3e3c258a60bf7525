/*
 * Fills the caller's buffer from getrandom, looping over short counts and interrupted calls, and
 * switches to /dev/urandom when the kernel lacks that call.
 */
#include "platform/random_bytes.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kel::platform {
namespace {

// Reads from /dev/urandom for kernels without getrandom.
bool read_urandom(uint8_t* p, size_t size) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // End of file counts as a failure too, or the loop would spin forever.
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    p += n;
    size -= size_t(n);
  }
  ::close(fd);
  return true;
}

}  // namespace

bool random_bytes(void* out, size_t size) {
  if (size == 0) return true;
  if (out == nullptr) return false;
  auto* p = static_cast<uint8_t*>(out);
  while (size > 0) {
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // p and size have already moved past the filled part, so the fallback completes only the
      // rest.
      if (errno == ENOSYS) return read_urandom(p, size);
      return false;
    }
    p += n;
    size -= size_t(n);
  }
  return true;
}

}  // namespace kel::platform
