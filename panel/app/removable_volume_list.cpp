/*
 * Converts the platform's removable volumes to the modules' type, moving the mount and name
 * strings out of the temporary list.
 */
#include "panel/app/module_hooks.h"
#include "platform/volumes.h"

namespace kel::driver {

std::vector<modules::Volume> list_removable_volumes() {
  std::vector<modules::Volume> volumes;
  for (platform::volumes::RemovableVolume& v : platform::volumes::list_removable_volumes()) {
    volumes.push_back({std::move(v.mount), std::move(v.name)});
  }
  return volumes;
}

}  // namespace kel::driver
