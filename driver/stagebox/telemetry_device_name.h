#pragma once
#include "common/telemetry/telemetry_snapshot.h"
#include "platform/cf/cf_types.h"

namespace kel::driver {

// Puts a device name into the snapshot when its UTF-8 text with its NUL fits the 64-byte field;
// a longer or missing name leaves the field empty.
void fill_telemetry_device_name(CFStringRef name, TelemetrySnapshot& snapshot);

}  // namespace kel::driver
