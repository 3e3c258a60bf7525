/*
 * Writes whole buffers to descriptors and to owner-only files, reporting failures as false.
 */
#include "modules/private_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace kel::modules {

bool write_all(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // Zero counts as an error too, since retrying it could loop forever; a short write just moves
    // p on.
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool write_private_file(const std::string& path, const std::string& bytes, bool exclusive, bool* created) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (created) *created = fd >= 0;
  if (fd < 0) return false;
  const bool ok = write_all(fd, bytes.data(), bytes.size());
  // close comes first so the descriptor is released even after a failed write.
  return ::close(fd) == 0 && ok;
}

}  // namespace kel::modules
