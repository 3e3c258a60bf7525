/*
 * Stores and copies the hook table under the state's mutex, with platform_set telling a table
 * never installed from one whose members are empty.
 */
#include "panel/flash/flash_platform.h"

#include "panel/flash/flash_state.h"

namespace kel::driver::flash {

void set_platform(Platform platform) {
  FlashState& s = flash_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.platform = std::move(platform);
  s.platform_set = true;
}

std::optional<Platform> installed_platform() {
  FlashState& s = flash_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.platform_set) return std::nullopt;
  return s.platform;
}

}  // namespace kel::driver::flash
