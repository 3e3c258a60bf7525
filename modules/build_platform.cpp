/*
 * Picks the platform tag at compile time; a build for any other system or processor stops with an
 * error.
 */
#include "modules/build_platform.h"

namespace kel::modules {

const char* build_platform() {
#if defined(__APPLE__) && defined(__x86_64__)
  return "macos-x86_64";
#elif defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-arm64";
#else
#error "no module platform tag for this build"
#endif
}

}  // namespace kel::modules
