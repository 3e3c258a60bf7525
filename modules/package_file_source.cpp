/*
 * Opens a package file and wraps its descriptor in a reader that hands out bytes from the current
 * position onwards, so a second pass needs a new open.
 */
#include "modules/package_file_source.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kel::modules {

PackageFileSource::~PackageFileSource() {
  if (fd_ >= 0) ::close(fd_);
}

bool PackageFileSource::open(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the check below then rejects.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    // Prevents a second close in the destructor.
    fd_ = -1;
    return false;
  }
  size_ = uint64_t(st.st_size);
  const int fd = fd_;
  reader_ = [fd](uint8_t* buffer, uint64_t capacity) -> uint64_t {
    if (capacity > (uint64_t(1) << 30)) capacity = uint64_t(1) << 30;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, size_t(capacity));
      if (n >= 0) return uint64_t(n);
      // A signal only causes a retry.
      if (errno != EINTR) return 0;
    }
  };
  return true;
}

}  // namespace kel::modules
