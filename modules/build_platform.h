#pragma once

namespace kel::modules {

// The platform tag of this build that module packages are matched against ("linux-x86_64",
// "linux-arm64" or "macos-x86_64").
const char* build_platform();

}  // namespace kel::modules
