#pragma once
// Block devices as the system describes them (sysfs below KEL_SYSTEM_ROOT), in place of the disk
// descriptions of the macOS disk arbitration service.
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::platform::disks {

inline constexpr uint64_t kMaxExternalDiskBytes = 256'000'000'000ULL;

// True when name is a whole block device (not a partition, nor a loop, RAM, zram, device-mapper,
// RAID, network or optical device) that is removable or sits below a USB bus, with a medium of 1
// to 256,000,000,000 bytes. When asked, fills the medium's vendor and model name ("USB" when none) and size.
bool is_external_usb_disk(const std::string& name, std::string* media_name = nullptr, uint64_t* size = nullptr);

// The parsing behind it, on the attribute files' contents.

// The first line of a sysfs attribute file's contents, spaces, tabs and carriage returns trimmed.
std::string sysfs_attribute_text(std::string_view contents);
// True when name can be a whole external disk: 1 to 64 ASCII letters, digits, '-' and '_', and
// not the name of a loop, RAM, zram, device-mapper, RAID, network or optical device.
bool is_candidate_disk_name(const std::string& name);
// The medium's bytes from the trimmed size attribute (512-byte sectors, decimal digits only); false
// for no medium or one over kMaxExternalDiskBytes.
bool external_disk_bytes(const std::string& size_text, uint64_t* bytes);
// The name shown for a disk: vendor and model joined by a space, either alone, else "USB".
std::string disk_media_name(const std::string& vendor, const std::string& model);

}  // namespace kel::platform::disks
