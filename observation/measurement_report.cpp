/*
 * Renders one measurement as a JSON document, stores it in the report folder and removes the
 * oldest reports beyond a fixed count. write_measurement_report drives the sequence: the whole
 * text is built first, partly from the config's callbacks, then the folder is prepared, the file
 * written atomically and the folder pruned. The text is put together by hand, so the order of the
 * appends is the order of the keys. Listing and pruning share one name filter, which leaves other
 * files in the folder alone.
 */
#include "observation/measurement_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "common/fs/safe_file.h"
#include "observation/json_readers.h"
#include "platform/paths.h"

namespace kel::driver {

// prepare_report_dir compares its folder with this path to decide whether the ownership checks
// apply.
std::string measurements_fallback_dir() { return platform::paths::tmp_dir() + "/kelvane-audio-measurements"; }

std::string measurements_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return measurements_fallback_dir();
  return platform::paths::user_support_dir(home) + "/measurements";
}

}  // namespace kel::driver

namespace kel::driver::measure {
namespace {

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// strftime returns 0 when the result does not fit and leaves the buffer unspecified; building the
// string from that length gives empty text in that case.
std::string local_time(int64_t epoch_s, const char* format) {
  const time_t t = static_cast<time_t>(epoch_s);
  struct tm parts {};
  localtime_r(&t, &parts);
  char text[64];
  const size_t n = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, n);
}

std::string verdict_json(const MeasurementVerdict& v) {
  std::string out = "{\"code\": " + json_quote(v.code) + ", \"text\": " + json_quote(v.text) +
                    ", \"computer_gaps\": " + std::to_string(v.computer_gaps) +
                    ", \"box_gaps\": " + std::to_string(v.box_gaps) +
                    ", \"network_gaps\": " + std::to_string(v.network_gaps) +
                    ", \"mixer_gaps\": " + std::to_string(v.mixer_gaps) + ", \"details\": [";
  for (size_t i = 0; i < v.details.size(); ++i) out += (i ? ", " : "") + json_quote(v.details[i]);
  return out + "]}";
}

std::string driver_json(const DriverLogWindow& d) {
  const auto n = [](uint64_t v) { return std::to_string(v); };
  return std::string("{\"log_found\": ") + (d.log_found ? "true" : "false") + ", \"log_lines\": " + n(d.log_lines) +
         ", \"input_underrun_events\": " + n(d.input_underrun_events) +
         ", \"input_underrun_frames\": " + n(d.input_underrun_frames) + ", \"rebase_events\": " + n(d.rebase_events) +
         ", \"rx_pause_events\": " + n(d.rx_pause_events) + ", \"tx_pause_events\": " + n(d.tx_pause_events) +
         ", \"trim_events\": " + n(d.trim_events) + ", \"margin_growth_events\": " + n(d.margin_growth_events) +
         ", \"tx_slice_drops\": " + n(d.tx_slice_drops) + ", \"coreaudio_skips\": " + n(d.coreaudio_skips) +
         ", \"shortfalls\": " + n(d.shortfalls) + ", \"start_io\": " + n(d.start_io) +
         ", \"stop_io\": " + n(d.stop_io) + ", \"last_io_frames\": " + n(d.last_io_frames) +
         ", \"worst_rx_pause_ms\": " + fixed(d.worst_rx_pause_ms, 3) + "}";
}

std::string box_json(const BoxSummary& b) {
  // Sets which counters appear under "delta" and in what order; a BoxCounter left out of this list
  // is not reported there. Each entry indexes both kBoxCounterKeys and b.delta.
  static constexpr BoxCounter kDeltaOrder[] = {
      kAlsaXruns,         kReadErrors,  kPlaybackXruns,  kPlaybackDriftFlushes, kPlaybackDriftSkips,
      kPlaybackDriftInserts, kPlaybackConcealed, kPacketsSent, kPacketsReceived, kPacketsLost,
      kRejectedReturnDatagrams, kDeviceReconnects, kLinkFlaps, kHwCrcErrors, kHwMissedErrors};
  const BoxSample& s = b.last;
  std::string out = "{\"ip\": " + json_quote(b.ref.ip) + ", \"node\": " + json_quote(b.ref.name) +
                    ", \"samples\": " + std::to_string(b.samples) + ", \"failed\": " + std::to_string(b.failed) +
                    ", \"build_stamp\": " + json_quote(s.build_stamp) + ", \"audio_device\": " +
                    json_quote(s.audio_device) + ", \"card_name\": " + json_quote(s.audio_card_name) +
                    ", \"latency_mode\": " + json_quote(s.latency_mode) +
                    ", \"sample_rate\": " + std::to_string(s.sample_rate) +
                    ", \"channels_in\": " + std::to_string(s.alsa_channels_in) +
                    ", \"channels_out\": " + std::to_string(s.alsa_channels_out) +
                    ", \"return_owner_ip\": " + json_quote(s.return_owner_ip) + ",\n     \"delta\": {";
  bool first = true;
  for (const BoxCounter c : kDeltaOrder) {
    out += first ? "\"" : ", \"";
    first = false;
    // The key goes in without escaping, so the names in kBoxCounterKeys must hold no quote,
    // backslash or control character.
    out += kBoxCounterKeys[c];
    out += "\": " + std::to_string(b.delta[c]);
  }
  out += "},\n     \"link\": {\"http_rtt_ms\": {\"min\": " + fixed(b.http_rtt_ms.min, 2) +
         ", \"avg\": " + fixed(b.http_rtt_ms.avg, 2) + ", \"p99\": " + fixed(b.http_rtt_ms.p99, 2) +
         ", \"max\": " + fixed(b.http_rtt_ms.max, 2) + "}},\n     \"health\": {\"capture_fps_min\": " +
         std::to_string(b.capture_fps_min) + ", \"capture_fps_max\": " + std::to_string(b.capture_fps_max) +
         ", \"cpu_load_max\": " + fixed(b.cpu_load_max, 2) + ", \"cpu_temp_max_c\": " + fixed(b.cpu_temp_max_c, 1) +
         "},\n     \"rises\": [";
  for (size_t i = 0; i < b.rises.size(); ++i) {
    const CounterRise& r = b.rises[i];
    out += (i ? ", " : "") + std::string("{\"t_s\": ") + fixed(r.t_s, 1) + ", \"field\": " + json_quote(r.field) +
           ", \"delta\": " + std::to_string(r.delta) + "}";
  }
  return out + "]}";
}

// The report folder, created 0700 when missing; the shared fallback folder must be this user's
// own folder and not a link, so nobody else can place or read reports there.
bool prepare_report_dir(const std::string& dir, std::string* error) {
  if (dir.empty()) {
    *error = "no report folder";
    return false;
  }
  if (!kel::fs::make_directories(dir, 0700, error)) return false;
  // Folders other than the shared fallback are accepted once they exist; the owner and mode checks
  // below are for the fallback alone.
  if (dir != measurements_fallback_dir()) return true;
  struct stat st {};
  // lstat examines the name itself, so a symbolic link fails S_ISDIR even when it leads to a
  // folder. Ownership has to be settled before the chmod below.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    *error = dir + " is not this user's own folder";
    return false;
  }
  // The mask 077 picks the group and other bits: 0755 leaves 055 and is narrowed to 0700, while
  // 0700 leaves 0 and needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    *error = dir + " is open to other users";
    return false;
  }
  return true;
}

// Pruning deletes what passes this test, so both ends of the name count: "measurement-a.json"
// passes, "measurement-a.json.tmp" has the extension ".tmp" and does not.
bool is_report_name(const std::string& name) {
  return name.rfind("measurement-", 0) == 0 && std::filesystem::path(name).extension() == ".json";
}

}  // namespace

// Keeps the end of the text, where a log has its latest lines. The cut may fall inside a UTF-8
// character, so leading continuation bytes (10xxxxxx) are dropped and the result can be shorter
// than max_bytes: the bytes 61 C3 A9 with a limit of 1 leave A9, which is dropped, giving an empty
// view. The view points into text, which must outlive it.
std::string_view text_tail(std::string_view text, uint64_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::string_view tail = text.substr(text.size() - static_cast<size_t>(max_bytes));
  while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
  return tail;
}

// Strict JSON is embedded unchanged and keeps its structure: 42 stays a number and {"a":1} an
// object, while plain words become a quoted string.
std::string json_value_or_string(const std::string& text) {
  if (text.empty()) return "null";
  return is_strict_json(text) ? text : json_quote(text);
}

std::string measurement_report_name(int64_t started_epoch_s) {
  return "measurement-" + local_time(started_epoch_s, "%Y%m%d-%H%M%S") + ".json";
}

// Calls host_info, panel_state and fetch_logs while it renders, so it takes as long as they do,
// and the values they give are those at writing time.
std::string measurement_report_json(const MeasurementConfig& config, const MeasurementReportInputs& in) {
  std::string out = "{\n  \"schema\": 1,\n  \"kind\": \"measurement\",\n  \"started\": " +
                    json_quote(local_time(in.started_epoch_s, "%Y-%m-%dT%H:%M:%S")) +
                    ",\n  \"requested_s\": " + std::to_string(in.requested_s) + ",\n  \"actual_s\": " +
                    fixed(in.actual_s, 1) + ",\n  \"verdict\": " + verdict_json(in.verdict);
  out += ",\n  \"host\": " + (config.host_info ? json_value_or_string(config.host_info()) : std::string("null"));
  out += ",\n  \"panel_state_start\": " + json_value_or_string(in.panel_state_start);
  // The end state is fetched here, whereas the start state was captured earlier and arrives in the
  // inputs.
  out += ",\n  \"panel_state_end\": " +
         (config.panel_state ? json_value_or_string(config.panel_state()) : std::string("null"));
  out += ",\n  \"driver\": " + driver_json(in.driver);
  out += ",\n  \"boxes\": [";
  for (size_t i = 0; i < in.boxes.size(); ++i) out += (i ? ",\n    " : "\n    ") + box_json(in.boxes[i]);
  out += in.boxes.empty() ? "]" : "\n  ]";
  out += ",\n  \"box_logs\": {";
  // Without fetch_logs the object stays empty. With it, a box whose log could not be had still
  // gets its key, with null as the value.
  if (config.fetch_logs) {
    for (size_t i = 0; i < in.box_list.size(); ++i) {
      const std::optional<std::string> log = config.fetch_logs(in.box_list[i].ip);
      // The log is shortened before it is quoted, so the limit counts raw bytes and the cut cannot
      // split an escape sequence.
      out += (i ? ", " : "") + json_quote(in.box_list[i].ip) + ": " +
             (log ? json_quote(std::string(text_tail(*log, config.box_log_max_bytes))) : std::string("null"));
    }
  }
  out += "},\n  \"driver_log_slice\": " +
         json_quote(std::string(text_tail(in.driver_log_slice, config.driver_log_slice_max_bytes)));
  out += ",\n  \"extra\": {";
  for (size_t i = 0; i < in.snapshots.size(); ++i)
    out += (i ? ", " : "") + json_quote(in.snapshots[i].name) + ": " + json_value_or_string(in.snapshots[i].text);
  return out + "}\n}\n";
}

bool write_measurement_report(const MeasurementConfig& config, const MeasurementReportInputs& inputs,
                              std::string* path, std::string* error) {
  const std::string document = measurement_report_json(config, inputs);
  if (!prepare_report_dir(config.report_dir, error)) return false;
  const std::string target = config.report_dir + "/" + measurement_report_name(inputs.started_epoch_s);
  kel::fs::AtomicWriteOptions options;
  options.mode = 0600;
  // Returning here on failure keeps the older reports, since pruning starts only once the new one
  // is in place.
  if (!kel::fs::write_file_atomically(target, document, error, options)) return false;
  *path = target;
  // Removal errors are not passed back: the call still succeeds, as the report itself is written.
  prune_measurement_reports(config.report_dir, kKeptMeasurementReports);
  return true;
}

std::vector<std::string> list_measurement_reports(const std::string& dir, size_t n) {
  namespace fs = std::filesystem;
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  std::error_code ec;
  // The error_code forms do not throw on file system errors: a missing folder skips the loop and
  // gives an empty list, and an error midway ends the walk with the names found so far.
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_report_name(name)) continue;
    std::error_code time_ec;
    fs::file_time_type when = fs::last_write_time(it->path(), time_ec);
    // A report whose time cannot be read counts as the oldest, so it is listed last and pruned
    // first.
    if (time_ec) when = fs::file_time_type::min();
    found.emplace_back(when, (fs::path(dir) / name).string());
  }
  // Newest first by modification time, not by the time in the name; the cut to n below and pruning
  // both rely on this order.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (size_t i = 0; i < found.size() && i < n; ++i) out.push_back(found[i].second);
  return out;
}

void prune_measurement_reports(const std::string& dir, size_t keep) {
  const std::vector<std::string> reports = list_measurement_reports(dir, 1000);
  // Starting at keep spares the newest ones: with keep 3 and 5 reports, indexes 3 and 4 are
  // removed. With keep or fewer the loop does not run.
  for (size_t i = keep; i < reports.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove(reports[i], ec);
  }
}

}  // namespace kel::driver::measure
