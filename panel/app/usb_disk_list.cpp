/*
 * Lists external USB disks for flashing, skipping other whole disks, and looks through each one's
 * partitions for a mounted STAGEBOX volume.
 */
#include "panel/app/flash_hooks.h"
#include "panel/flash/stagebox_mount.h"
#include "platform/disk_partitions.h"
#include "platform/disks.h"

namespace kel::driver {

std::vector<flash::DiskInfo> list_usb_disks() {
  std::vector<flash::DiskInfo> disks;
  for (const std::string& name : platform::disks::whole_disk_names()) {
    flash::DiskInfo disk;
    if (!platform::disks::is_external_usb_disk(name, &disk.name, &disk.size)) continue;
    disk.id = name;
    for (const platform::disks::DiskPartition& p : platform::disks::disk_partitions(name)) {
      // Label and file system alone are not enough: the partition must be mounted and pass the
      // mount check. If several match, the last one is kept.
      if (p.fs_type == "vfat" && p.label == "STAGEBOX" && !p.mount_point.empty() &&
          flash::is_valid_stagebox_mount(p.mount_point, p.size))
        disk.stagebox = p.mount_point;
    }
    disks.push_back(std::move(disk));
  }
  return disks;
}

}  // namespace kel::driver
