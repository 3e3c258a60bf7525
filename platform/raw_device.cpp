/*
 * Wraps one descriptor, obtained by one of three factories, in an object that closes it when
 * destroyed. Reads and writes go through the descriptor's own file position, which seek moves; a
 * duplicate shares that position with the descriptor it was made from. Transfers may be short, so
 * a caller has to advance by the returned count.
 */
#include "platform/raw_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kel::platform {

RawDevice::~RawDevice() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<RawDevice> RawDevice::open_block_device(const std::string& path) {
  const int base = O_RDWR | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(path.c_str(), base | O_DIRECT);
  // EINVAL is how a file system refuses O_DIRECT, so only that error earns a second, buffered
  // attempt.
  if (fd < 0 && errno == EINVAL) fd = ::open(path.c_str(), base);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
    ::close(fd);
    // Set after close, which could overwrite errno.
    errno = ENOTBLK;
    return nullptr;
  }
  return std::make_unique<RawDevice>(fd);
}

std::unique_ptr<RawDevice> RawDevice::adopt_duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  return std::make_unique<RawDevice>(copy);
}

std::unique_ptr<RawDevice> RawDevice::open_plain_file(const std::string& path) {
  const int base = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd = ::open(path.c_str(), base | O_DIRECT, 0644);
  if (fd < 0 && errno == EINVAL) fd = ::open(path.c_str(), base, 0644);
  if (fd < 0) return nullptr;
  return std::make_unique<RawDevice>(fd);
}

ssize_t RawDevice::write(const void* buf, size_t len) {
  for (;;) {
    const ssize_t n = ::write(fd_, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t RawDevice::read(void* buf, size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool RawDevice::seek(uint64_t offset) { return ::lseek(fd_, off_t(offset), SEEK_SET) == off_t(offset); }

uint64_t RawDevice::size() {
  uint64_t bytes = 0;
  int sector = 0;
  // A regular file fails these ioctls and falls through to fstat; a block device needs them
  // because its st_size is 0.
  if (::ioctl(fd_, BLKGETSIZE64, &bytes) == 0 && ::ioctl(fd_, BLKSSZGET, &sector) == 0 && bytes > 0 && sector > 0)
    return bytes;
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && st.st_size > 0) return uint64_t(st.st_size);
  return 0;
}

void RawDevice::flush_cache() {
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISBLK(st.st_mode)) (void)::ioctl(fd_, BLKFLSBUF, 0);
}

void RawDevice::sync() { (void)::fsync(fd_); }

}  // namespace kel::platform
