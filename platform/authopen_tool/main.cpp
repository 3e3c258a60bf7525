// kel-authopen: run as root (through pkexec), opens one whole external USB disk read-write and
// passes the descriptor over its standard output, which must be a socket:
//   kel-authopen -stdoutpipe -o 2 /dev/<disk>
// It trusts neither its arguments nor its environment: the disk is checked again on the real
// system before it is opened. Exit status 0 when the descriptor was sent, 1 when refused, 2 on
// bad usage.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/external_disk_open.h"
#include "platform/raw_disk_opener.h"

int main(int argc, char** argv) {
  ::unsetenv("KEL_SYSTEM_ROOT");
  if (argc != 5 || std::strcmp(argv[1], "-stdoutpipe") != 0 || std::strcmp(argv[2], "-o") != 0 ||
      std::strcmp(argv[3], "2") != 0) {
    std::fprintf(stderr, "usage: kel-authopen -stdoutpipe -o 2 /dev/<disk>\n");
    return 2;
  }
  struct stat out{};
  if (::fstat(1, &out) != 0 || !S_ISSOCK(out.st_mode)) {
    std::fprintf(stderr, "kel-authopen: standard output is not a socket\n");
    return 2;
  }
  std::string error;
  const int fd = kel::platform::disks::open_external_disk_exclusive(argv[4], &error);
  if (fd < 0) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const bool sent = kel::platform::send_descriptor(1, fd);
  ::close(fd);
  if (!sent) {
    std::fprintf(stderr, "kel-authopen: descriptor not sent\n");
    return 1;
  }
  return 0;
}
