#pragma once
// A sysfs tree below a fixture system root (KEL_SYSTEM_ROOT set for the object's life): block
// devices under /sys/devices, linked from /sys/class/block as the kernel links them.
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace kel::test {

// Device-tree folders of a disk on a USB bus and of one on a SATA controller.
inline constexpr char kUsbTree[] = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
inline constexpr char kSataTree[] = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";

// A block device below the device-tree folder tree of the system root root, with its size in
// 512-byte sectors, its removable flag, a model name (none when empty) and, for a partition, the
// partition entry.
inline void add_sysfs_device(const std::string& root, const std::string& tree, const std::string& name,
                             uint64_t sectors, bool removable, const std::string& model = "", bool partition = false) {
  const std::string dir = root + "/sys/devices/" + tree + "/block/" + name;
  std::filesystem::create_directories(dir + "/device");
  std::filesystem::create_directories(root + "/sys/class/block");
  write_file(dir + "/size", std::to_string(sectors) + "\n");
  write_file(dir + "/removable", removable ? "1\n" : "0\n");
  if (!model.empty()) write_file(dir + "/device/model", model + "   \n");
  if (partition) write_file(dir + "/partition", "1\n");
  std::filesystem::create_symlink("../../devices/" + tree + "/block/" + name, root + "/sys/class/block/" + name);
}

// A partition of a disk added before, nested in the disk's folder as the kernel places it.
inline void add_sysfs_partition(const std::string& root, const std::string& tree, const std::string& disk,
                                const std::string& name, uint64_t sectors) {
  const std::string dir = root + "/sys/devices/" + tree + "/block/" + disk + "/" + name;
  std::filesystem::create_directories(dir);
  write_file(dir + "/size", std::to_string(sectors) + "\n");
  write_file(dir + "/partition", "1\n");
  std::filesystem::create_symlink("../../devices/" + tree + "/block/" + disk + "/" + name,
                                  root + "/sys/class/block/" + name);
}

class FixtureSysfs {
 public:
  FixtureSysfs() : env_("KEL_SYSTEM_ROOT", root_.path().c_str()) {
    std::filesystem::create_directories(root_.path() + "/sys/class/block");
  }

  // add_sysfs_device below the fixture's root.
  void add(const std::string& tree, const std::string& name, uint64_t sectors, bool removable,
           const std::string& model = "", bool partition = false) {
    add_sysfs_device(root_.path(), tree, name, sectors, removable, model, partition);
  }

  // add_sysfs_partition below the fixture's root.
  void add_partition(const std::string& tree, const std::string& disk, const std::string& name, uint64_t sectors) {
    add_sysfs_partition(root_.path(), tree, disk, name, sectors);
  }

  // The fixture's system root.
  const std::string& root() const { return root_.path(); }

 private:
  TempDir root_;
  ScopedEnv env_;
};

}  // namespace kel::test
