#pragma once
// The driver's telemetry page as the self-test reads it.
#include <cstddef>
#include <optional>
#include <string>

#include "common/telemetry/telemetry_snapshot.h"
#include "panel/diagnostics/selftest_config.h"

namespace kel::driver::selftest {

// The telemetry_snapshot hook's result when set; else the page at telemetry_shm_path(), no value
// when it cannot be read.
std::optional<TelemetrySnapshot> take_telemetry_snapshot(const SelfTestConfig& config);
// A text field of the snapshot up to its first zero byte (at most size bytes).
std::string snapshot_text(const char* field, size_t size);

}  // namespace kel::driver::selftest
