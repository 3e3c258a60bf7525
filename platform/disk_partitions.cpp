/*
 * Builds its picture of the disks by joining three sources on the kernel name: sysfs gives the
 * partitions and sizes, the mount table the mount points, and the label links the volume names.
 * Each call reads them afresh and keeps no state. Something that cannot be read gives an empty or
 * zero value instead of an error.
 */
#include "platform/disk_partitions.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/mount_table.h"
#include "platform/paths.h"

namespace kel::platform::disks {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kPartitionSectorBytes = 512;  // sysfs counts a partition's size in 512-byte sectors

fs::path system_root_path() {
  const std::string root = paths::system_root();
  // An empty root has to become "/", since joining to an empty path would give one relative to the
  // working directory.
  return root.empty() ? fs::path("/") : fs::path(root);
}

uint64_t read_size(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return 0;
  std::ostringstream contents;
  contents << in.rdbuf();
  return partition_size_bytes(contents.str());
}

struct MountRecord {
  std::string mount_point;
  std::string fs_type;
};

// Device path ("/dev/sdb1") to its first mount.
std::map<std::string, MountRecord> read_mounts() {
  std::map<std::string, MountRecord> by_device;
  for (mounts::MountEntry& m : mounts::read_mount_table()) {
    // The check keeps the first mount when a device is mounted several times; a plain assignment
    // would keep the last.
    if (!by_device.count(m.source)) by_device[m.source] = {std::move(m.mount_point), std::move(m.fs_type)};
  }
  return by_device;
}

}  // namespace

uint64_t partition_size_bytes(std::string_view contents) {
  size_t at = contents.find_first_not_of(" \t\r\n\v\f");
  if (at == std::string_view::npos || contents[at] < '0' || contents[at] > '9') return 0;
  uint64_t sectors = 0;
  for (; at < contents.size() && contents[at] >= '0' && contents[at] <= '9'; ++at) {
    const uint64_t digit = static_cast<uint64_t>(contents[at] - '0');
    // Tests before multiplying, so neither the digit step nor the final product can wrap. The
    // limit is UINT64_MAX / 512 = 36028797018963967 sectors.
    if (sectors > (UINT64_MAX / kPartitionSectorBytes - digit) / 10) return 0;
    sectors = sectors * 10 + digit;
  }
  // The contents "2048\n" stop at the newline and give 2048 * 512 = 1048576 bytes.
  return sectors * kPartitionSectorBytes;
}

std::vector<std::string> whole_disk_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(system_root_path() / "sys/class/block", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e;
    // sysfs lists disks and partitions side by side here, and only partitions have this attribute.
    if (fs::exists(it->path() / "partition", e)) continue;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<DiskPartition> disk_partitions(const std::string& disk) {
  std::vector<DiskPartition> parts;
  if (disk.empty() || disk.find('/') != std::string::npos || disk == "." || disk == "..") return parts;
  const fs::path dir = system_root_path() / "sys/class/block" / disk;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return parts;
  const auto mounts = read_mounts();
  const auto labels = mounts::read_volume_labels();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    // The disk's folder also holds subfolders that are not partitions, such as queue, which lack
    // the attribute.
    if (!fs::is_directory(it->path(), e) || !fs::exists(it->path() / "partition", e)) continue;
    DiskPartition p;
    p.name = it->path().filename().string();
    p.size = read_size(it->path() / "size");
    // Matches only mounts whose source is written as this exact device path.
    const auto m = mounts.find("/dev/" + p.name);
    if (m != mounts.end()) {
      p.mount_point = m->second.mount_point;
      p.fs_type = m->second.fs_type;
    }
    const auto l = labels.find(p.name);
    if (l != labels.end()) p.label = l->second;
    parts.push_back(std::move(p));
  }
  // Plain text order, so sdb10 comes before sdb2.
  std::sort(parts.begin(), parts.end(), [](const DiskPartition& a, const DiskPartition& b) { return a.name < b.name; });
  return parts;
}

}  // namespace kel::platform::disks
