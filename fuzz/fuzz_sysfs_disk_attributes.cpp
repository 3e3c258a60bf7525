// links: kel_cli_bundle kel_platform
// Feeds arbitrary bytes as the sysfs attributes of a disk and a partition and as a by-label link
// name, split at 0x1e into: disk name, removable, size, vendor, model, partition size, label link
// name. The parsers run alone and through the readers on a fixture tree below KEL_SYSTEM_ROOT, and
// must agree; a disk name that passes never makes a path leave its folder, sizes are whole sectors
// in range, and a label turned into the bundle's folder name holds only safe characters.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/bundle/offline_card_sources.h"
#include "fuzz/fuzz_scratch_dir.h"
#include "platform/disk_partitions.h"
#include "platform/disks.h"
#include "platform/mount_table.h"

namespace {

namespace disks = kel::platform::disks;

enum Field { kName, kRemovable, kSize, kVendor, kModel, kPartitionSize, kLabelLink, kFields };

bool usable_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

void check_attribute_text(const std::string& contents) {
  const std::string text = disks::sysfs_attribute_text(contents);
  if (text.size() > contents.size() || text.find('\n') != std::string::npos) std::abort();
  if (!text.empty()) {
    for (const char edge : {text.front(), text.back()})
      if (edge == ' ' || edge == '\t' || edge == '\r') std::abort();
    if (contents.find(text) == std::string::npos) std::abort();
  }
}

void write(const std::string& path, const std::string& text) {
  if (!kel::fuzz::ScratchDir::write(path, text.data(), text.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> f(kFields);
  size_t field = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0x1e && field + 1 < kFields)
      ++field;
    else
      f[field] += char(data[i]);
  }

  for (const std::string& contents : f) check_attribute_text(contents);
  const bool candidate = disks::is_candidate_disk_name(f[kName]);
  if (candidate && (!usable_file_name(f[kName]) || f[kName].size() > 64)) std::abort();
  uint64_t bytes = 0;
  const bool sized = disks::external_disk_bytes(disks::sysfs_attribute_text(f[kSize]), &bytes);
  if (sized && (bytes == 0 || bytes % 512 != 0 || bytes > disks::kMaxExternalDiskBytes)) std::abort();
  const std::string media =
      disks::disk_media_name(disks::sysfs_attribute_text(f[kVendor]), disks::sysfs_attribute_text(f[kModel]));
  if (media.empty() || media.find('\n') != std::string::npos) std::abort();
  const uint64_t partition_bytes = disks::partition_size_bytes(f[kPartitionSize]);
  if (partition_bytes % 512 != 0) std::abort();
  const std::string label = kel::platform::mounts::volume_label_of_link_name(f[kLabelLink]);
  if (label.size() > f[kLabelLink].size()) std::abort();
  // A label is a mount point's folder name; the bundle names its card folder after it.
  const std::string folder = kel::cli::offline_flash_folder_name("/media/user/" + label, 0);
  if (folder.empty()) std::abort();
  for (const char c : folder)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-'))
      std::abort();

  // The readers on a fixture tree give what the parsers gave.
  const std::string& root = kel::fuzz::ScratchDir::fresh();
  ::setenv("KEL_SYSTEM_ROOT", root.c_str(), 1);
  std::string name;
  uint64_t found_bytes = 0;
  if (!candidate) {
    if (disks::is_external_usb_disk(f[kName], &name, &found_bytes)) std::abort();
    ::unsetenv("KEL_SYSTEM_ROOT");
    return 0;
  }
  const std::string disk = root + "/sys/class/block/" + f[kName];
  write(disk + "/removable", f[kRemovable]);
  write(disk + "/size", f[kSize]);
  write(disk + "/device/vendor", f[kVendor]);
  write(disk + "/device/model", f[kModel]);
  const bool external = disks::sysfs_attribute_text(f[kRemovable]) == "1" && sized;
  if (disks::is_external_usb_disk(f[kName], &name, &found_bytes) != external) std::abort();
  if (external && (name != media || found_bytes != bytes)) std::abort();

  write(disk + "/" + f[kName] + "p1/partition", "1\n");
  write(disk + "/" + f[kName] + "p1/size", f[kPartitionSize]);
  const bool labelled = usable_file_name(f[kLabelLink]);
  if (labelled) {
    std::error_code ec;
    std::filesystem::create_directories(root + "/dev/disk/by-label", ec);
    const std::string link = root + "/dev/disk/by-label/" + f[kLabelLink];
    const std::string target = "../../" + f[kName] + "p1";
    if (::symlink(target.c_str(), link.c_str()) != 0) std::abort();
  }
  const std::vector<disks::DiskPartition> parts = disks::disk_partitions(f[kName]);
  if (parts.size() != 1 || parts[0].name != f[kName] + "p1" || parts[0].size != partition_bytes) std::abort();
  if (parts[0].label != (labelled ? label : std::string())) std::abort();
  ::unsetenv("KEL_SYSTEM_ROOT");
  return 0;
}
