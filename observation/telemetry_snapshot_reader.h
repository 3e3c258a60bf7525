#pragma once
// The panel's one reader of the driver's telemetry page.
#include <cstdint>
#include <string>

#include "common/telemetry/telemetry_page_reader.h"
#include "common/telemetry/telemetry_snapshot.h"

namespace kel::driver {

// Opens the page at path for this call only, checks its header and copies one consistent snapshot
// (at most nine tries, a spin-wait pause between them, never a sleep); true with snapshot and, when
// given, the page's sequence word filled; false for a missing, short, foreign or never-published
// page, or one the writer kept busy. A file cut short meanwhile is false, never a fault.
bool read_telemetry_snapshot(const std::string& path, TelemetrySnapshot& snapshot, uint64_t* sequence = nullptr);

// The same with the pause between tries replaced (tests count the tries through it).
bool read_telemetry_snapshot(const std::string& path, TelemetrySnapshot& snapshot, uint64_t* sequence,
                             const TelemetryReadOptions& options);

}  // namespace kel::driver
