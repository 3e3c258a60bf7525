#pragma once
// What a measurement job is built from: where its boxes, replies, log, report folder and
// snapshots come from, and its timing. Every function member may be empty; the job then goes
// without it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "observation/box_ref.h"

namespace kel::driver::measure {

struct SnapshotSource {
  std::string name;
  std::function<std::string()> fetch;
};

struct Snapshot {
  std::string name;
  std::string text;
};

struct MeasurementConfig {
  BoxListFn box_list;
  std::function<std::optional<std::string>(const std::string& ip)> fetch_telemetry;
  std::function<std::optional<std::string>(const std::string& ip)> fetch_logs;
  std::string driver_log_path;
  std::string report_dir;
  std::function<std::string()> panel_state;
  std::function<std::string()> host_info;
  std::vector<SnapshotSource> snapshot_sources;
  int32_t poll_ms = 1000;
  int32_t settle_ms = 2500;
  uint64_t driver_log_slice_max_bytes = 1048576;
  uint64_t box_log_max_bytes = 262144;
};

}  // namespace kel::driver::measure
