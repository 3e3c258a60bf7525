#pragma once
// What the plug-in logged during one measurement: a baseline of the log at the start and the
// window of the bytes written since, with the growth of its running totals.
#include <cstdint>
#include <optional>
#include <string>

#include "observation/driver_log_stats.h"

namespace kel::driver::measure {

struct DriverLogBaseline {
  bool present = false;
  uint64_t start_offset = 0;
  std::optional<uint64_t> tx_slice_drops;
  std::optional<uint64_t> coreaudio_skips;
  std::optional<uint64_t> shortfalls;
  uint32_t last_io_frames = 0;
};

struct DriverLogWindow {
  bool log_found = false;
  uint64_t input_underrun_events = 0;
  uint64_t input_underrun_frames = 0;
  uint64_t rebase_events = 0;
  uint64_t rx_pause_events = 0;
  uint64_t tx_pause_events = 0;
  uint64_t trim_events = 0;
  uint64_t margin_growth_events = 0;
  uint64_t tx_slice_drops = 0;
  uint64_t coreaudio_skips = 0;
  uint64_t shortfalls = 0;
  uint32_t start_io = 0;
  uint32_t stop_io = 0;
  uint32_t last_io_frames = 0;
  double worst_rx_pause_ms = 0;
  uint64_t log_lines = 0;
};

constexpr uint64_t kDriverLogBaselineBytes = 262144;

// The baseline of the regular file at path: its size now and the totals of its last 256 KiB; not
// present when the path is empty or names no regular file.
DriverLogBaseline take_driver_log_baseline(const std::string& path);

// The window of the bytes written since the baseline (from 0 when the file shrank), read in
// chunks; *slice_tail receives at most the last tail_max_bytes of them. Without a baseline, all
// zeros and an empty tail.
DriverLogWindow build_driver_log_window(const std::string& path, const DriverLogBaseline& baseline,
                                        uint64_t tail_max_bytes, std::string* slice_tail);

// Growth of a running total: 0 without an end value, the difference when the start value is not
// larger, else the end value in full (the total restarted).
uint64_t running_total_growth(const std::optional<uint64_t>& start, const std::optional<uint64_t>& end);

}  // namespace kel::driver::measure
