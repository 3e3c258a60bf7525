/*
 * Works out the mixer's store folder from a home path as plain text.
 */
#include "panel/modules/module_platform.h"

namespace kel::driver::modules {

std::string default_mixer_root(const std::string& home) {
  std::string base = home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Home "/" thus gives "/.kelvane-audio/modules", without a doubled slash.
  if (base == "/") base.clear();
  return base + "/.kelvane-audio/modules";
}

}  // namespace kel::driver::modules
