#pragma once
// The two documents the flash routes answer with: the job and loaded-image status, and the list of
// candidate cards. Compact JSON, members in a fixed order.
#include <string>
#include <vector>

#include "panel/flash/disk_info.h"

namespace kel::driver::flash {

// The status document, built under the flash state's lock.
std::string flash_status_json();
// The targets document of the given disks.
std::string flash_targets_json(const std::vector<DiskInfo>& disks);

}  // namespace kel::driver::flash
