#pragma once
// The whole disks of the system and the partitions on one of them, with where each is mounted and
// its volume label: sysfs, /proc/self/mountinfo and /dev/disk/by-label below KEL_SYSTEM_ROOT, in
// place of the disk list of the macOS disk utility. Mount points are reported below the root too.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kel::platform::disks {

// One partition of a whole disk.
struct DiskPartition {
  std::string name;         // kernel name, such as sdb1
  uint64_t size = 0;        // bytes
  std::string mount_point;  // where it is mounted (the first mount listed), empty when not mounted
  std::string fs_type;      // the mounted file system's type (vfat, ext4...), empty when not mounted
  std::string label;        // volume label from the by-label links, empty when none
};

// The names of the block devices that are whole disks, sorted; empty when sysfs cannot be read.
std::vector<std::string> whole_disk_names();
// The partitions of a whole disk, sorted by name; empty for an unknown name.
std::vector<DiskPartition> disk_partitions(const std::string& disk);

// A partition's bytes from its sysfs size attribute's contents: the decimal count of 512-byte
// sectors after any leading white space; 0 when it does not start with a digit or the bytes would
// not fit in 64 bits.
uint64_t partition_size_bytes(std::string_view contents);

}  // namespace kel::platform::disks
