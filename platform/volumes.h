#pragma once
// The removable volumes of this system, in place of the macOS volume list: the mounts below the
// volume roots (platform::paths::volume_roots()); every other mount counts as internal.
#include <string>
#include <vector>

namespace kel::platform::volumes {

// One mounted removable volume.
struct RemovableVolume {
  std::string mount;  // the mount point, below the system root
  std::string name;   // the volume label, else the mount point's folder name
};

// The mounts strictly below a volume root, in the mount table's order, each mount point once;
// mount points whose folder name begins with "." are hidden and skipped. Empty when none.
std::vector<RemovableVolume> list_removable_volumes();

}  // namespace kel::platform::volumes
