#pragma once

namespace kel::driver {

// The build identifier written into log banners, the telemetry page and the status datagram:
// "major.minor.patch-tag+date.commit".
extern const char* const kBuildStamp;

}  // namespace kel::driver
