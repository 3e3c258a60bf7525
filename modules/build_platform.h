#pragma once
#include <string>

namespace kel::modules {

// The platform tag of this build that module packages are matched against.
std::string build_platform();

}  // namespace kel::modules
