#include "panel/flash/flash_platform.h"

#include <mutex>

namespace kel::driver::flash {
namespace {

struct FlashState {
  std::mutex mutex;
  std::optional<Platform> platform;
};

FlashState& state() {
  static FlashState* s = new FlashState();  // reached from job threads until the process ends
  return *s;
}

}  // namespace

void set_platform(Platform platform) {
  FlashState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.platform = std::move(platform);
}

std::optional<Platform> installed_platform() {
  FlashState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.platform;
}

}  // namespace kel::driver::flash
