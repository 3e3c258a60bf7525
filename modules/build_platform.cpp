#include "modules/build_platform.h"

namespace kel::modules {

std::string build_platform() { return "macos-x86_64"; }

}  // namespace kel::modules
