/*
 * Reads a fixed byte range with pread, so the descriptor's own position stays put for callers that
 * also stream from it.
 */
#include "panel/flash/image_file_io.h"

#include <unistd.h>

#include <cerrno>

namespace kel::driver::flash {

bool read_exact_at(int fd, uint64_t offset, uint8_t* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, buf + got, len - got, off_t(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

}  // namespace kel::driver::flash
