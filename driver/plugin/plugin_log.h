#pragma once
#include "driver/core/driver_log.h"

namespace kel::driver {

// The log every part of the plug-in writes.
inline DriverLog& log() { return DriverLog::instance(); }

}  // namespace kel::driver
