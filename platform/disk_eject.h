#pragma once
// Unmounting and ejecting a whole disk, in place of the macOS disk utility's unmountDisk force and
// eject: every mounted partition is unmounted, then the device's buffers are flushed. Nothing is
// spawned and the disk is not powered off.
#include <string>

namespace kel::platform::disks {

// Unmounts every mounted partition of the whole disk name; false with the first failure in error.
bool unmount_disk(const std::string& name, std::string* error);
// Unmounts the disk's partitions and flushes the device; failures are ignored.
void eject_disk(const std::string& name);

}  // namespace kel::platform::disks
