/*
 * Opens log files through plain descriptors, so the file's type can be checked before a stdio
 * stream is built on it. The two append functions differ only in how they open the path and share
 * wrap_append; read_log_head reads with the descriptor directly.
 */
#include "driver/core/log_file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kel::driver {
namespace {

// O_NONBLOCK keeps the open from hanging on a pipe that has no reader; keep_regular then rejects
// the pipe by its type.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Keeps fd only when it is a regular file; clears the non-blocking flag used for the open.
bool keep_regular(int fd) {
  // On false the descriptor stays open, and closing it is left to the caller.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fl = fcntl(fd, F_GETFL);
  return fl != -1 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

FILE* wrap_append(int fd) {
  if (fd < 0) return nullptr;
  if (!keep_regular(fd)) {
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, "a");
  // fdopen takes over the descriptor only when it succeeds, so a failure has to close it here.
  if (!f) close(fd);
  return f;
}

}  // namespace

FILE* open_log_for_append(const char* path) {
  if (!path || !*path) return nullptr;
  return wrap_append(open(path, kAppendFlags, 0644));
}

FILE* open_log_for_append_at(int dir_fd, const char* name) {
  if (dir_fd < 0 || !name || !*name) return nullptr;
  return wrap_append(openat(dir_fd, name, kAppendFlags, 0644));
}

size_t read_log_head(const char* path, char* buf, size_t cap) {
  if (!path || !*path || cap == 0) return 0;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  size_t got = 0;
  if (keep_regular(fd)) {
    while (got < cap) {
      const ssize_t n = read(fd, buf + got, cap - got);
      // An interrupted read is tried again, while a later error or the end of the file ends the
      // loop with the bytes read so far.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
  }
  close(fd);
  return got;
}

}  // namespace kel::driver
