/*
 * Gives the self-test one telemetry snapshot, from the config's hook when set and otherwise from
 * the shared page, and turns fixed-size text fields into strings.
 */
#include "panel/diagnostics/selftest_telemetry.h"

#include <cstring>

#include "common/telemetry/telemetry_shm_path.h"
#include "observation/telemetry_snapshot_reader.h"

namespace kel::driver::selftest {

std::optional<TelemetrySnapshot> take_telemetry_snapshot(const SelfTestConfig& config) {
  if (config.telemetry_snapshot) return config.telemetry_snapshot();
  TelemetrySnapshot snapshot{};
  if (!read_telemetry_snapshot(telemetry_shm_path(), snapshot)) return std::nullopt;
  return snapshot;
}

// strnlen never looks past size, so a field filled to its last byte with no zero is still read
// within bounds.
std::string snapshot_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace kel::driver::selftest
