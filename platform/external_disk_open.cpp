/*
 * Opens the device node of an external disk and confirms that the opened node is the disk that was
 * checked. The name is vetted through sysfs, the expected device number is read from there, and
 * the descriptor's own number must match it before the caller receives the descriptor and its
 * ownership.
 */
#include "platform/external_disk_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/disks.h"
#include "platform/paths.h"

namespace kel::platform::disks {
namespace {

int refuse(std::string* error, const std::string& why) {
  if (error) *error = why;
  return -1;
}

}  // namespace

int open_external_disk_exclusive(const std::string& device_path, std::string* error) {
  const std::string prefix = "/dev/";
  if (device_path.compare(0, prefix.size(), prefix) != 0) return refuse(error, device_path + ": not a disk device");
  const std::string name = device_path.substr(prefix.size());
  if (!is_external_usb_disk(name)) return refuse(error, device_path + ": not a whole external USB disk");
  unsigned major_no = 0, minor_no = 0;
  {
    std::ifstream dev(paths::system_root() + "/sys/class/block/" + name + "/dev");
    char colon = 0;
    if (!(dev >> major_no >> colon >> minor_no) || colon != ':') return refuse(error, device_path + ": no device number");
  }
  // On Linux, O_EXCL without O_CREAT makes opening a block device fail with EBUSY while it is in
  // use, for example mounted.
  const int fd = ::open(device_path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return refuse(error, device_path + ": " + std::strerror(errno));
  struct stat st{};
  // The test is on the open descriptor, not the path, so replacing the node afterwards cannot
  // change what was verified.
  if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || ::major(st.st_rdev) != major_no ||
      ::minor(st.st_rdev) != minor_no) {
    ::close(fd);
    return refuse(error, device_path + ": not the block device of " + name);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace kel::platform::disks
