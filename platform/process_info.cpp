/*
 * Looks up process facts in procfs: the short name of a given process and the folder of the
 * running executable.
 */
#include "platform/process_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace kel::platform {

int process_name(pid_t pid, char* buffer, int size) {
  if (!buffer || size <= 1 || pid <= 0) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", int(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = read(fd, buffer, size_t(size - 1));
  close(fd);
  if (n <= 0) return 0;
  // The read left one byte free, so the terminator written below fits even a full buffer.
  int len = int(n);
  while (len > 0 && (buffer[len - 1] == '\n' || buffer[len - 1] == '\0')) --len;
  buffer[len] = 0;
  return len;
}

}  // namespace kel::platform

namespace kel::platform {

std::string executable_dir() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return {};
  const std::string exe(path, size_t(n));
  const size_t slash = exe.rfind('/');
  // "/usr/bin/app" gives "/usr/bin", while "/app" keeps its slash and gives "/".
  return slash == std::string::npos ? std::string() : exe.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace kel::platform
