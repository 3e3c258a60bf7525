#pragma once
// Block devices as the system describes them (sysfs below KEL_SYSTEM_ROOT), in place of the disk
// descriptions of the macOS disk arbitration service.
#include <cstdint>
#include <string>

namespace kel::platform::disks {

inline constexpr uint64_t kMaxExternalDiskBytes = 256'000'000'000ULL;

// True when name is a whole block device (not a partition, nor a loop, RAM, zram, device-mapper,
// RAID, network or optical device) that is removable or sits below a USB bus, with a medium of 1
// to 256,000,000,000 bytes. When asked, fills the medium's vendor and model name ("USB" when none) and size.
bool is_external_usb_disk(const std::string& name, std::string* media_name = nullptr, uint64_t* size = nullptr);

}  // namespace kel::platform::disks
