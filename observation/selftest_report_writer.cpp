#include "observation/selftest_report_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "common/fs/safe_file.h"
#include "common/text/json_escape.h"

namespace kel::driver::selftest {
namespace {

namespace fs = std::filesystem;

std::string num(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", 1, v);
  return buffer;
}
const char* boolean(bool b) { return b ? "true" : "false"; }

// Appends "    \"key\": value" and the separator.
void line(std::string& out, const char* key, const std::string& value, const char* end = ",\n") {
  out += "    \"";
  out += key;
  out += "\": ";
  out += value;
  out += end;
}

// Appends ", \"key\": value".
void member(std::string& out, const char* key, const std::string& value) {
  out += ", \"";
  out += key;
  out += "\": ";
  out += value;
}

std::string format_time(int64_t unix_seconds, bool utc, const char* format) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm parts{};
  if (utc)
    gmtime_r(&t, &parts);
  else
    localtime_r(&t, &parts);
  char buffer[64];
  const size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, n);
}

std::string preflight_box(const PreflightBoxResult& b) {
  std::string out = "{\"ip\": " + json_quote(b.ip);
  member(out, "node", json_quote(b.node));
  member(out, "online", boolean(b.online));
  member(out, "no_local_address", boolean(b.no_local_address));
  member(out, "build_stamp", json_quote(b.build_stamp));
  member(out, "build_match", boolean(b.build_match));
  member(out, "alsa_xruns", std::to_string(b.alsa_xruns));
  member(out, "playback_xruns", std::to_string(b.playback_xruns));
  member(out, "diag_anomalies", json_string_array(b.diag_anomalies));
  member(out, "mixer_backend", json_quote(b.mixer_backend));
  member(out, "mixer_reachable", boolean(b.mixer_reachable));
  member(out, "mixer_anomalies", json_string_array(b.mixer_anomalies));
  return out + "}";
}

std::string burst_box(const NetworkBurstResult& b) {
  std::string out = "{\"ip\": " + json_quote(b.ip);
  member(out, "node", json_quote(b.node));
  member(out, "ok", boolean(b.ok));
  member(out, "skipped", json_quote(b.skipped));
  member(out, "sent", std::to_string(b.sent));
  member(out, "received", std::to_string(b.received));
  member(out, "lost", std::to_string(b.lost));
  member(out, "out_of_order", std::to_string(b.out_of_order));
  member(out, "payload_bit_errors", std::to_string(b.payload_bit_errors));
  member(out, "gap_p50_us", num(b.gap_p50_us));
  member(out, "gap_p99_us", num(b.gap_p99_us));
  member(out, "gap_p999_us", num(b.gap_p999_us));
  member(out, "gap_max_us", num(b.gap_max_us));
  member(out, "rx_tos", std::to_string(b.rx_tos));
  member(out, "ef_preserved", boolean(b.ef_preserved));
  return out + "}";
}

std::string prbs_box(const PrbsLoopbackResult& b) {
  std::string out = "{\"ip\": " + json_quote(b.ip);
  member(out, "node", json_quote(b.node));
  member(out, "ok", boolean(b.ok));
  member(out, "skipped", json_quote(b.skipped));
  member(out, "udp_closed_loop", boolean(b.udp_closed_loop));
  member(out, "locked", boolean(b.locked));
  member(out, "compared", std::to_string(b.compared));
  member(out, "errors", std::to_string(b.errors));
  member(out, "box_slip", std::to_string(b.box_slip));
  member(out, "host_rx_compared", std::to_string(b.host_rx_compared));
  member(out, "host_rx_errors", std::to_string(b.host_rx_errors));
  member(out, "host_rx_slip", std::to_string(b.host_rx_slip));
  return out + "}";
}

template <typename T, typename F>
std::string object_list(const std::vector<T>& items, F write) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += write(items[i]);
  }
  return out;
}

bool is_report_name(const fs::path& p) {
  return p.filename().string().rfind("selftest-", 0) == 0 && p.extension() == ".json";
}

}  // namespace

std::string json_string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += json_quote(items[i]);
  }
  return out + "]";
}

std::string json_uint_array(const std::vector<uint32_t>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(items[i]);
  }
  return out + "]";
}

std::string write_selftest_report(const SelfTestReport& r, int64_t started_unix) {
  std::string out = "{\n  \"schema\": 2,\n  \"kind\": \"selftest\",\n";
  out += "  \"started_utc\": " + json_quote(format_time(started_unix, true, "%Y-%m-%dT%H:%M:%SZ")) + ",\n";
  out += "  \"duration_ms\": " + num(r.duration_ms) + ",\n";
  out += "  \"verdict\": {\"code\": " + json_quote(r.verdict.code_name) + ", \"suspect\": " +
         json_quote(r.verdict.suspect) + ", \"text\": " + json_quote(r.verdict.text) +
         ", \"findings\": " + json_string_array(r.verdict.findings) + "},\n";

  const SelfTestPreflight& p = r.preflight;
  out += "  \"preflight\": {\n";
  line(out, "ok", boolean(p.ok));
  line(out, "aborted_audio_active", boolean(p.aborted_audio_active));
  line(out, "log_found", boolean(p.log_found));
  line(out, "log_path", json_quote(p.log_path));
  line(out, "shm_present", boolean(p.shm_present));
  line(out, "shm_pid", std::to_string(p.shm_pid));
  line(out, "shm_io_active", boolean(p.shm_io_active));
  line(out, "driver_build_stamp", json_quote(p.driver_build_stamp));
  line(out, "panel_build_stamp", json_quote(p.panel_build_stamp));
  line(out, "mixer_server_reachable", boolean(p.mixer_server_reachable));
  line(out, "mixer_server_xruns", std::to_string(p.mixer_server_xruns));
  line(out, "mixer_server_reasons", json_string_array(p.mixer_server_reasons));
  line(out, "host_os_audit", write_host_os_audit_json(p.host_os_audit));
  out += "    \"boxes\": [" + object_list(p.boxes, preflight_box) + "]\n  },\n";

  const HostAudioProbeReport& h = r.host_audio_probe;
  out += "  \"host_audio_probe\": {\n";
  line(out, "ok", boolean(h.ok));
  line(out, "probe_mode", json_quote(h.probe_mode));
  line(out, "hal_device_found", boolean(h.hal_device_found));
  line(out, "hal_device_name", json_quote(h.hal_device_name));
  line(out, "rates_tested_hz", json_uint_array(h.rates_tested_hz));
  line(out, "period_us", std::to_string(h.period_us));
  line(out, "iterations", std::to_string(h.iterations));
  line(out, "budget_us", num(h.budget_us));
  line(out, "jitter_p50_us", num(h.jitter_p50_us));
  line(out, "jitter_p99_us", num(h.jitter_p99_us));
  line(out, "jitter_p999_us", num(h.jitter_p999_us));
  line(out, "jitter_max_us", num(h.jitter_max_us));
  line(out, "stalls_over_budget", std::to_string(h.stalls_over_budget));
  line(out, "shm_callback_overruns", std::to_string(h.shm_callback_overruns));
  line(out, "shm_max_callback_us", num(h.shm_max_callback_us), "\n");
  out += "  },\n";

  out += "  \"network_burst_probe\": {\n";
  line(out, "ok", boolean(r.network_burst_probe.ok));
  out += "    \"boxes\": [" + object_list(r.network_burst_probe.boxes, burst_box) + "]\n  },\n";

  const PrbsBitExactReport& b = r.prbs_bit_exact;
  out += "  \"prbs_bit_exact\": {\n";
  line(out, "ok", boolean(b.ok));
  line(out, "local_ch0_locked", boolean(b.local_ch0_locked));
  line(out, "local_ch1_locked", boolean(b.local_ch1_locked));
  line(out, "local_compared", std::to_string(b.local_compared));
  line(out, "local_errors", std::to_string(b.local_errors));
  line(out, "local_slip", std::to_string(b.local_slip));
  out += "    \"boxes\": [" + object_list(b.boxes, prbs_box) + "]\n  }\n}\n";
  return out;
}

std::string selftest_report_path(const std::string& dir, int64_t started_unix) {
  const std::string stem = (fs::path(dir) / ("selftest-" + format_time(started_unix, false, "%Y%m%d-%H%M%S"))).string();
  std::string path = stem + ".json";
  for (int n = 1; n <= 99; ++n) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return path;  // unreadable status: used as it is
    if (!fs::exists(st)) return path;
    path = stem + "-" + std::to_string(n) + ".json";
  }
  return path;
}

std::string save_selftest_report(const std::string& dir, const SelfTestReport& report, int64_t started_unix,
                                 std::string* error) {
  const std::string path = selftest_report_path(dir, started_unix);
  kel::fs::AtomicWriteOptions options;
  options.mode = 0644;
  options.exact_mode = true;
  if (!kel::fs::write_file_atomically(path, write_selftest_report(report, started_unix), error, options)) return {};
  return path;
}

std::vector<std::string> list_selftest_reports(const std::string& dir, size_t limit) {
  struct Entry {
    fs::file_time_type time;
    std::string path;
  };
  std::vector<Entry> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (!is_report_name(p)) continue;
    std::error_code tec;
    fs::file_time_type t = fs::last_write_time(p, tec);
    if (tec) t = fs::file_time_type::min();
    found.push_back({t, p.string()});
  }
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.time > b.time; });
  std::vector<std::string> out;
  for (size_t i = 0; i < found.size() && i < limit; ++i) out.push_back(found[i].path);
  return out;
}

void prune_selftest_reports(const std::string& dir, size_t keep) {
  const std::vector<std::string> reports = list_selftest_reports(dir, kSelfTestListScanLimit);
  for (size_t i = keep; i < reports.size(); ++i) {
    std::error_code ec;
    fs::remove(reports[i], ec);
  }
}

}  // namespace kel::driver::selftest
