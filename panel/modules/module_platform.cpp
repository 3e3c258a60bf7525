#include "panel/modules/module_platform.h"

#include <mutex>

namespace kel::driver::modules {
namespace {

struct ModuleState {
  std::mutex mutex;
  std::optional<Platform> platform;
  bool has_mixer_root = false;
};

ModuleState& state() {
  static ModuleState* s = new ModuleState();  // reached from job threads until the process ends
  return *s;
}

}  // namespace

void set_platform(Platform platform) {
  ModuleState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.has_mixer_root = !platform.mixer_root.empty();
  s.platform = std::move(platform);
}

std::optional<Platform> installed_platform() {
  ModuleState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.platform;
}

std::string default_mixer_root(const std::string& home) { return home + "/.kelvane-audio/modules"; }

}  // namespace kel::driver::modules
