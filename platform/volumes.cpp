/*
 * Filters the mount table down to the mounts below the volume roots and gives each a display name,
 * taken from the label table by device name or else from the mount folder.
 */
#include "platform/volumes.h"

#include <set>

#include "platform/mount_table.h"
#include "platform/paths.h"

namespace kel::platform::volumes {
namespace {

bool strictly_below(const std::string& path, const std::string& root) {
  // With root "/media", "/media/usb" passes, while "/media/" is too short and "/mediax/usb" has no
  // slash at the root's end.
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// "/media/usb/" gives "usb"; "/" keeps its slash and gives an empty string.
std::string last_component(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The device name ("sdb1") of a source under /dev; empty for pseudo sources.
std::string device_name(const std::string& source) {
  constexpr char kDev[] = "/dev/";
  if (source.compare(0, sizeof(kDev) - 1, kDev) != 0) return {};
  return last_component(source);
}

}  // namespace

std::vector<RemovableVolume> list_removable_volumes() {
  std::vector<RemovableVolume> volumes;
  const std::vector<std::string> roots = paths::volume_roots();
  const auto labels = mounts::read_volume_labels();
  std::set<std::string> seen;
  for (const mounts::MountEntry& m : mounts::read_mount_table()) {
    bool removable = false;
    for (const std::string& root : roots) removable = removable || strictly_below(m.mount_point, root);
    const std::string folder = last_component(m.mount_point);
    // The insert comes last, so only a mount that passed the other tests is remembered as seen.
    if (!removable || folder.empty() || folder[0] == '.' || !seen.insert(m.mount_point).second) continue;
    const auto label = labels.find(device_name(m.source));
    volumes.push_back({m.mount_point, label != labels.end() && !label->second.empty() ? label->second : folder});
  }
  return volumes;
}

}  // namespace kel::platform::volumes
