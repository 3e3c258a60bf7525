/*
 * Defines the single build identifier string that the driver's users share.
 */
#include "driver/core/build_stamp.h"

namespace kel::driver {

const char* const kBuildStamp = "0.1.0-dev+20261216.local";

}  // namespace kel::driver
