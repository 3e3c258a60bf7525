#pragma once
// The operating-system hooks that the panel hands to the module manager at start.
#include <string>
#include <vector>

#include "panel/modules/volume.h"

namespace kel::driver {

// Asks the user for a folder of module packages with the picker; its path, empty when cancelled
// or when no picker can be shown.
std::string pick_module_folder();

// The mounted removable volumes (mounts below the volume roots), in the mount table's order.
std::vector<modules::Volume> list_removable_volumes();

}  // namespace kel::driver
