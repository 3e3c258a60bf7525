#pragma once
#include <string>

#include "driver/bridge/driver_telemetry.h"

namespace kel::driver {

// The IPC port's reply: one JSON object of the snapshot's members in order, no white space, no
// trailing newline. Strings are made well-formed UTF-8 and escaped; non-finite numbers become null.
std::string driver_telemetry_json(const DriverTelemetry& telemetry);

// A floating-point value as a default stream prints it (6 significant digits, shortest of fixed and
// exponent form, independent of the process locale); "null" for NaN and infinities.
std::string format_json_float(double value);

}  // namespace kel::driver
