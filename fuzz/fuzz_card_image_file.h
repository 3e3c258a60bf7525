#pragma once
// The fuzz input as a file that the image readers can open by path, kept in memory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kel::fuzz {

class CardImageFile {
 public:
  CardImageFile(const uint8_t* data, size_t size) : fd_(memfd_create("kel-fuzz-image", MFD_CLOEXEC)) {
    size_t put = 0;
    while (fd_ >= 0 && put < size) {
      const ssize_t n = ::write(fd_, data + put, size - put);
      if (n <= 0) break;
      put += size_t(n);
    }
  }
  ~CardImageFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  CardImageFile(const CardImageFile&) = delete;
  CardImageFile& operator=(const CardImageFile&) = delete;
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace kel::fuzz
