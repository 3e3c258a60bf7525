#pragma once
// The one privileged step of a whole-card write: opening the block device of a whole external USB
// disk read-write and exclusively. Run as root by the fixed program kel-authopen.
#include <string>

namespace kel::platform::disks {

// Opens device_path ("/dev/<name>", no link followed) with O_RDWR|O_EXCL|O_CLOEXEC after checking
// that name is a whole external USB disk and that the node is that disk's block device; the
// descriptor, or -1 with the reason in error (a partition, loop, internal or busy disk included).
int open_external_disk_exclusive(const std::string& device_path, std::string* error);

}  // namespace kel::platform::disks
