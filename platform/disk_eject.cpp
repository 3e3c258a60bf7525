/*
 * Releases a disk by unmounting what the partition list reports as mounted and then flushing its
 * device node. One failed unmount does not stop the others.
 */
#include "platform/disk_eject.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/disk_partitions.h"
#include "platform/paths.h"

namespace kel::platform::disks {

bool unmount_disk(const std::string& name, std::string* error) {
  bool ok = true;
  for (const DiskPartition& p : disk_partitions(name)) {
    if (p.mount_point.empty()) continue;
    if (::umount2(p.mount_point.c_str(), UMOUNT_NOFOLLOW) == 0) continue;
    // Force is used only after a busy answer; if this try fails too, errno describes it and not
    // the first one.
    if (errno == EBUSY && ::umount2(p.mount_point.c_str(), MNT_FORCE | UMOUNT_NOFOLLOW) == 0) continue;
    if (ok && error) *error = p.mount_point + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

void eject_disk(const std::string& name) {
  // The name becomes part of a device path, so it must be a single plain component.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return;
  unmount_disk(name, nullptr);
  const std::string device = paths::system_root() + "/dev/" + name;
  const int fd = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  ::fsync(fd);
  ::ioctl(fd, BLKFLSBUF, 0);
  ::close(fd);
}

}  // namespace kel::platform::disks
