/*
 * Turns the measurement job's state and commands into the JSON the panel's routes answer. Starting
 * reads the seconds from the query, passes them to the job and maps the job's error word to a
 * panel error; status is formatted from a single copy of the job's state.
 */
#include "panel/app/measurement_routes.h"

#include <cstdint>

#include "panel/app/job_status_text.h"
#include "panel/app/panel_default_measurement.h"
#include "common/text/json_escape.h"
#include "panel/sources/panel_error_json.h"

namespace kel::driver {
namespace {

constexpr int64_t kMaxSecondsBeforeDigit = 100000;

// The seconds text as a plain decimal; false for any other byte or a value that grows too large.
bool read_seconds(const std::string& text, int* seconds) {
  // Empty text passes as 0, and range is not judged here: the number goes to the job's start().
  int64_t value = 0;
  for (const char c : text) {
    // The limit is tested before each digit is added, so "1000009" passes (100000 before its last
    // digit) while "1000010" is refused at 100001. The value therefore fits an int.
    if (c < '0' || c > '9' || value > kMaxSecondsBeforeDigit) return false;
    value = value * 10 + (c - '0');
  }
  *seconds = int(value);
  return true;
}

}  // namespace

std::shared_ptr<measure::Measurement> panel_measurement_runner(const MiniServerConfig& config) {
  return config.measurement_runner ? config.measurement_runner : panel_default_measurement();
}

std::string measure_status_json(measure::Measurement& job) {
  const measure::MeasurementStatus s = job.status();
  std::string out = std::string("{\"ok\":true,\"state\":\"") + job_state_word(s.state) +
                    "\",\"requested_s\":" + std::to_string(s.requested_s) +
                    ",\"elapsed_s\":" + std::to_string(s.elapsed_s) + ",\"samples\":" + std::to_string(s.samples) +
                    ",\"verdict\":";
  const measure::MeasurementVerdict& v = s.verdict;
  // A finished run carries its verdict even with an empty code; a failed run does so only when it
  // has a code, and otherwise the verdict is null.
  if (s.state == measure::kDone || (s.state == measure::kFailed && !v.code.empty())) {
    out += "{\"code\":" + json_quote(v.code) + ",\"text\":" + json_quote(v.text) +
           ",\"computer_gaps\":" + std::to_string(v.computer_gaps) + ",\"box_gaps\":" + std::to_string(v.box_gaps) +
           ",\"network_gaps\":" + std::to_string(v.network_gaps) + ",\"mixer_gaps\":" + std::to_string(v.mixer_gaps) +
           ",\"duration_s\":" + std::to_string(s.elapsed_s) + "}";
  } else {
    out += "null";
  }
  return out + ",\"path\":" + json_quote(s.report_path) + "}";
}

std::string panel_measure_start(const std::map<std::string, std::string>& query, measure::Measurement& job) {
  const auto it = query.find("seconds");
  if (it == query.end()) return panel_error_json("bad_value", "");
  const std::string& text = it->second;
  int seconds = 0;
  if (!read_seconds(text, &seconds)) return panel_error_json("bad_value", text);
  std::string error;
  if (job.start(seconds, &error)) return "{\"ok\":true}";
  if (error == "busy") return panel_error_json("measure_busy", text);
  if (error == "no_box") return panel_error_json("measure_no_box", text);
  // An error word other than the two above is reported as a bad value.
  return panel_error_json("bad_value", text);
}

std::string panel_measure_stop(measure::Measurement& job) {
  job.request_stop();
  return "{\"ok\":true}";
}

}  // namespace kel::driver
