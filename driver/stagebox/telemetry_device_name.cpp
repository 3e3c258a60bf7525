/*
 * Converts a device name to UTF-8 in a local buffer of the field's size, so a failed conversion
 * leaves no partial text in the snapshot.
 */
#include "driver/stagebox/telemetry_device_name.h"

namespace kel::driver {

void fill_telemetry_device_name(CFStringRef name, TelemetrySnapshot& s) {
  char text[sizeof s.device_name];
  if (name && CFStringGetCString(name, text, CFIndex(sizeof text), kCFStringEncodingUTF8))
    TelemetrySnapshot::set_text(s.device_name, text);
  else
    TelemetrySnapshot::set_text(s.device_name, "");
}

}  // namespace kel::driver
