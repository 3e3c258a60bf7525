/*
 * Reads one telemetry snapshot by opening a channel on the page, reading it and closing it again
 * within the call. The short overload forwards default options to the full one.
 */
#include "observation/telemetry_snapshot_reader.h"

#include "common/telemetry/driver_shm_channel.h"

namespace kel::driver {

bool read_telemetry_snapshot(const std::string& path, TelemetrySnapshot& snapshot, uint64_t* sequence) {
  return read_telemetry_snapshot(path, snapshot, sequence, TelemetryReadOptions{});
}

bool read_telemetry_snapshot(const std::string& path, TelemetrySnapshot& snapshot, uint64_t* sequence,
                             const TelemetryReadOptions& options) {
  if (path.empty()) return false;
  DriverShmChannel channel(path, false);
  if (!channel.open() && !channel.open()) return false;
  TelemetryReadOptions tries = options;
  // The caller's attempt limit is overridden; its other options are kept.
  tries.max_attempts = 9;
  TelemetryRead read;
  const bool ok = channel.read(read, nullptr, tries) == TelemetryReadStatus::kOk;
  channel.close();
  if (!ok) return false;
  // The outputs are written only after a successful read, so a failure leaves the caller's values
  // untouched.
  snapshot = read.snapshot;
  if (sequence) *sequence = read.sequence;
  return true;
}

}  // namespace kel::driver
