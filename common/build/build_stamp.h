#pragma once

namespace kel::driver {

// The build identifier written into log banners, the telemetry page and the status datagram:
// "release+YYYY.MM.DD-commit" (commit "nogit" outside a git checkout).
extern const char* const kBuildStamp;

}  // namespace kel::driver
