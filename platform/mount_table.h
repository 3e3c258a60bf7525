#pragma once
// The mounts of this system as /proc/self/mountinfo lists them and the volume labels of
// /dev/disk/by-label, both read below KEL_SYSTEM_ROOT so tests give fixture trees.
#include <map>
#include <string>
#include <vector>

namespace kel::platform::mounts {

// One line of the mount table.
struct MountEntry {
  std::string source;       // the mounted device ("/dev/sdb1") or pseudo source
  std::string mount_point;  // where it is mounted, below the system root
  std::string fs_type;      // the file system's type (vfat, ext4...)
};

// Every mount in the table's order, octal escapes decoded; empty when the table cannot be read.
std::vector<MountEntry> read_mount_table();

// The mounts that a mountinfo text lists, mount points placed below root ("" for none); lines
// that do not have the table's shape are skipped.
std::vector<MountEntry> parse_mount_table(const std::string& text, const std::string& root);
// The volume label a /dev/disk/by-label link name stands for, its octal escapes decoded.
std::string volume_label_of_link_name(const std::string& link_name);
// Device name ("sdb1") to its volume label; empty when there are no labels.
std::map<std::string, std::string> read_volume_labels();

}  // namespace kel::platform::mounts
