#pragma once
// The measurement report: one JSON file per finished measurement in the report folder, the ten
// newest kept; the folder rule and the listing are shared with the command-line tool.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "observation/box_track.h"
#include "observation/driver_log_window.h"
#include "observation/measurement_config.h"
#include "observation/measurement_verdict.h"

namespace kel::driver {

// The report folder: the user's settings folder's "measurements" when HOME is set and not empty,
// else the fallback folder in the temporary folder. Reads the environment only.
std::string measurements_dir();
// The fallback folder ("kelvane-audio-measurements" in the temporary folder).
std::string measurements_fallback_dir();

}  // namespace kel::driver

namespace kel::driver::measure {

constexpr size_t kKeptMeasurementReports = 10;

// Everything one report holds besides what the configuration gives.
struct MeasurementReportInputs {
  int64_t started_epoch_s = 0;
  int32_t requested_s = 0;
  double actual_s = 0;
  std::vector<BoxSummary> boxes;
  DriverLogWindow driver;
  MeasurementVerdict verdict;
  std::string panel_state_start;
  std::string driver_log_slice;
  std::vector<BoxRef> box_list;
  std::vector<Snapshot> snapshots;
};

// The last max_bytes of text, moved forward past UTF-8 continuation bytes; the whole text when it
// is not longer.
std::string_view text_tail(std::string_view text, uint64_t max_bytes);

// A text to insert as a JSON value: unchanged when it is strict JSON, else as a JSON string;
// "null" when empty.
std::string json_value_or_string(const std::string& text);

// The report document; calls the configuration's host_info, panel_state and fetch_logs.
std::string measurement_report_json(const MeasurementConfig& config, const MeasurementReportInputs& inputs);

// "measurement-%Y%m%d-%H%M%S.json" of the start time in local time.
std::string measurement_report_name(int64_t started_epoch_s);

// Writes the report into config.report_dir (created 0700 when missing; the fallback folder only
// when it is this user's own folder and not a link) through a temporary file renamed into place,
// then keeps the ten newest; true with *path set, false with *error.
bool write_measurement_report(const MeasurementConfig& config, const MeasurementReportInputs& inputs,
                              std::string* path, std::string* error);

// Up to n report paths of dir ("measurement-*.json", case-sensitive), newest first by last write.
std::vector<std::string> list_measurement_reports(const std::string& dir, size_t n);

// Removes every report of dir after the keep newest (of the 1000 newest); errors ignored.
void prune_measurement_reports(const std::string& dir, size_t keep);

}  // namespace kel::driver::measure
