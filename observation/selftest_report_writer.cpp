/*
 * Turns a self-test record into a JSON text, stores it under a name made from the start time, and
 * lists or removes stored reports. The text is put together by hand: small helpers render values,
 * inline_object and section wrap them, and write_selftest_report joins the sections with commas.
 * Saving first picks a free path and then hands the whole text to an atomic write. Pruning relies
 * on the newest-first order of the listing. The start time is written in UTC inside the report but
 * in local time in the file name.
 */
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
#include <initializer_list>
#include <sstream>

#include "common/fs/safe_file.h"
#include "common/text/json_escape.h"

namespace kel::driver::selftest {
namespace {

namespace fs = std::filesystem;

// One decimal, unquoted, so the result stands in the report as a JSON number: 1333.26 becomes
// 1333.3. snprintf cuts a text that would not fit in the buffer.
std::string num(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", 1, v);
  return buffer;
}
const char* boolean(bool b) { return b ? "true" : "false"; }

// One member of a report object: its key and its value as JSON text.
struct Member {
  // Keys are written between quotes without escaping, so they must be plain literals with no
  // quote, backslash or control character.
  const char* key;
  // Inserted as it stands: text must already have gone through json_quote, while numbers,
  // booleans, arrays and nested objects come in bare.
  std::string value;
};

// The items written one by one and joined by the separator.
template <typename T, typename F>
std::string joined(const std::vector<T>& items, const char* separator, F write) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, so an empty list gives an empty string
    // and a single item has no separator.
    if (i) out += separator;
    out += write(items[i]);
  }
  return out;
}

// The members as one object on one line: {"key": value, "key": value}.
std::string inline_object(std::initializer_list<Member> members) {
  std::string out = "{";
  for (const Member& m : members) {
    // Only the opening brace is in out before the first member, so a length above 1 means that a
    // comma is needed.
    if (out.size() > 1) out += ", ";
    out += "\"" + std::string(m.key) + "\": " + m.value;
  }
  return out + "}";
}

// A top-level section of the report: "  \"name\": {", each member on a line of its own indented by
// four spaces, and "  }"; no separator after it.
std::string section(const char* name, std::initializer_list<Member> members) {
  std::string out = "  \"" + std::string(name) + "\": {\n";
  size_t left = members.size();
  for (const Member& m : members) {
    // The countdown reaches 0 at the last member, which gets no comma, as JSON allows no trailing
    // one. With two members left goes from 2 to 1 (comma) and then to 0 (newline only).
    out += "    \"" + std::string(m.key) + "\": " + m.value + (--left ? ",\n" : "\n");
  }
  return out + "  }";
}

// Formats into a fixed buffer; strftime returns 0 when the result does not fit, which gives an
// empty string here. The _r calls fill the local struct instead of a shared static one, so
// concurrent calls do not disturb each other.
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

// The member order here is the order in the report. A new field of PreflightBoxResult does not
// show up until it is added to this list.
std::string preflight_box(const PreflightBoxResult& b) {
  return inline_object({{"ip", json_quote(b.ip)},
                        {"node", json_quote(b.node)},
                        {"online", boolean(b.online)},
                        {"no_local_address", boolean(b.no_local_address)},
                        {"build_stamp", json_quote(b.build_stamp)},
                        {"build_match", boolean(b.build_match)},
                        {"alsa_xruns", std::to_string(b.alsa_xruns)},
                        {"playback_xruns", std::to_string(b.playback_xruns)},
                        {"diag_anomalies", json_string_array(b.diag_anomalies)},
                        {"mixer_backend", json_quote(b.mixer_backend)},
                        {"mixer_reachable", boolean(b.mixer_reachable)},
                        {"mixer_anomalies", json_string_array(b.mixer_anomalies)}});
}

// A skipped box is still written, with its reason and whatever its counters hold; readers must
// look at "skipped" before they trust the numbers.
std::string burst_box(const NetworkBurstResult& b) {
  return inline_object({{"ip", json_quote(b.ip)},
                        {"node", json_quote(b.node)},
                        {"ok", boolean(b.ok)},
                        {"skipped", json_quote(b.skipped)},
                        {"sent", std::to_string(b.sent)},
                        {"received", std::to_string(b.received)},
                        {"lost", std::to_string(b.lost)},
                        {"out_of_order", std::to_string(b.out_of_order)},
                        {"payload_bit_errors", std::to_string(b.payload_bit_errors)},
                        {"gap_p50_us", num(b.gap_p50_us)},
                        {"gap_p99_us", num(b.gap_p99_us)},
                        {"gap_p999_us", num(b.gap_p999_us)},
                        {"gap_max_us", num(b.gap_max_us)},
                        {"rx_tos", std::to_string(b.rx_tos)},
                        {"ef_preserved", boolean(b.ef_preserved)}});
}

// The slips are signed and may be written with a minus sign, unlike the compared and error counts.
std::string prbs_box(const PrbsLoopbackResult& b) {
  return inline_object({{"ip", json_quote(b.ip)},
                        {"node", json_quote(b.node)},
                        {"ok", boolean(b.ok)},
                        {"skipped", json_quote(b.skipped)},
                        {"udp_closed_loop", boolean(b.udp_closed_loop)},
                        {"locked", boolean(b.locked)},
                        {"compared", std::to_string(b.compared)},
                        {"errors", std::to_string(b.errors)},
                        {"box_slip", std::to_string(b.box_slip)},
                        {"host_rx_compared", std::to_string(b.host_rx_compared)},
                        {"host_rx_errors", std::to_string(b.host_rx_errors)},
                        {"host_rx_slip", std::to_string(b.host_rx_slip)}});
}

// A list of box objects as its JSON array.
template <typename T, typename F>
std::string box_list(const std::vector<T>& boxes, F write) {
  // An empty vector gives "[]", so the key is present even when no box took part.
  return "[" + joined(boxes, ", ", write) + "]";
}

// rfind from position 0 can match only at the start, which makes it a prefix test. The extension
// is the part after the last dot, so "selftest-a.json" and "selftest-a-1.json" pass and
// "selftest-a.json.tmp" does not. Listing and pruning both depend on this test, so it must agree
// with the names selftest_report_path makes.
bool is_report_name(const fs::path& p) {
  return p.filename().string().rfind("selftest-", 0) == 0 && p.extension() == ".json";
}

}  // namespace

// Each item is quoted and escaped on its own, so commas or quotes inside an item cannot split it.
std::string json_string_array(const std::vector<std::string>& items) {
  return "[" + joined(items, ",", [](const std::string& item) { return json_quote(item); }) + "]";
}

std::string json_uint_array(const std::vector<uint32_t>& items) {
  return "[" + joined(items, ",", [](uint32_t item) { return std::to_string(item); }) + "]";
}

// Builds the whole document in memory. section adds no separator, so each call but the last is
// followed by a comma and newline here, and the last by the closing brace; a section added at the
// end must move that ending along.
std::string write_selftest_report(const SelfTestReport& r, int64_t started_unix) {
  std::string out = "{\n  \"schema\": 2,\n  \"kind\": \"selftest\",\n";
  out += "  \"started_utc\": " + json_quote(format_time(started_unix, true, "%Y-%m-%dT%H:%M:%SZ")) + ",\n";
  out += "  \"duration_ms\": " + num(r.duration_ms) + ",\n";
  out += "  \"verdict\": " +
         inline_object({{"code", json_quote(r.verdict.code_name)},
                        {"suspect", json_quote(r.verdict.suspect)},
                        {"text", json_quote(r.verdict.text)},
                        {"findings", json_string_array(r.verdict.findings)}}) +
         ",\n";

  const SelfTestPreflight& p = r.preflight;
  // host_os_audit is inserted without quoting, since its own writer supplies the value as JSON
  // text.
  out += section("preflight", {{"ok", boolean(p.ok)},
                               {"aborted_audio_active", boolean(p.aborted_audio_active)},
                               {"log_found", boolean(p.log_found)},
                               {"log_path", json_quote(p.log_path)},
                               {"shm_present", boolean(p.shm_present)},
                               {"shm_pid", std::to_string(p.shm_pid)},
                               {"shm_io_active", boolean(p.shm_io_active)},
                               {"driver_build_stamp", json_quote(p.driver_build_stamp)},
                               {"panel_build_stamp", json_quote(p.panel_build_stamp)},
                               {"mixer_server_reachable", boolean(p.mixer_server_reachable)},
                               {"mixer_server_xruns", std::to_string(p.mixer_server_xruns)},
                               {"mixer_server_reasons", json_string_array(p.mixer_server_reasons)},
                               {"host_os_audit", write_host_os_audit_json(p.host_os_audit)},
                               {"boxes", box_list(p.boxes, preflight_box)}}) +
         ",\n";

  const HostAudioProbeReport& h = r.host_audio_probe;
  out += section("host_audio_probe", {{"ok", boolean(h.ok)},
                                      {"probe_mode", json_quote(h.probe_mode)},
                                      {"hal_device_found", boolean(h.hal_device_found)},
                                      {"hal_device_name", json_quote(h.hal_device_name)},
                                      {"rates_tested_hz", json_uint_array(h.rates_tested_hz)},
                                      {"period_us", std::to_string(h.period_us)},
                                      {"iterations", std::to_string(h.iterations)},
                                      {"budget_us", num(h.budget_us)},
                                      {"jitter_p50_us", num(h.jitter_p50_us)},
                                      {"jitter_p99_us", num(h.jitter_p99_us)},
                                      {"jitter_p999_us", num(h.jitter_p999_us)},
                                      {"jitter_max_us", num(h.jitter_max_us)},
                                      {"stalls_over_budget", std::to_string(h.stalls_over_budget)},
                                      {"shm_callback_overruns", std::to_string(h.shm_callback_overruns)},
                                      {"shm_max_callback_us", num(h.shm_max_callback_us)}}) +
         ",\n";

  out += section("network_burst_probe", {{"ok", boolean(r.network_burst_probe.ok)},
                                         {"boxes", box_list(r.network_burst_probe.boxes, burst_box)}}) +
         ",\n";

  const PrbsBitExactReport& b = r.prbs_bit_exact;
  out += section("prbs_bit_exact", {{"ok", boolean(b.ok)},
                                    {"local_ch0_locked", boolean(b.local_ch0_locked)},
                                    {"local_ch1_locked", boolean(b.local_ch1_locked)},
                                    {"local_compared", std::to_string(b.local_compared)},
                                    {"local_errors", std::to_string(b.local_errors)},
                                    {"local_slip", std::to_string(b.local_slip)},
                                    {"boxes", box_list(b.boxes, prbs_box)}}) +
         "\n}\n";
  return out;
}

// Two runs that start in the same second share a stem, so a number is added until a free name
// turns up: stem.json, then stem-1.json, then stem-2.json. The loop looks at the plain name and at
// suffixes 1 to 98; when all are taken, suffix 99 is the result.
std::string selftest_report_path(const std::string& dir, int64_t started_unix) {
  const std::string stem = (fs::path(dir) / ("selftest-" + format_time(started_unix, false, "%Y%m%d-%H%M%S"))).string();
  std::string path = stem + ".json";
  for (int n = 1; n <= 99; ++n) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as a taken
    // name.
    const fs::file_status st = fs::symlink_status(path, ec);
    // A missing file may also be reported through ec; that case has to fall through to the exists
    // test, which finds the name free.
    if (ec && ec != std::errc::no_such_file_or_directory) return path;  // unreadable status: used as it is
    if (!fs::exists(st)) return path;
    path = stem + "-" + std::to_string(n) + ".json";
  }
  return path;
}

// Gives the path written, or an empty string when the write failed; error is handed on to the file
// writer. The folder is not created here.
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
  // Neither the constructor nor increment throws with ec given. A folder that cannot be opened
  // gives an empty list, and an error on the way ends the walk with the entries found so far.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (!is_report_name(p)) continue;
    std::error_code tec;
    fs::file_time_type t = fs::last_write_time(p, tec);
    // A file whose time cannot be read sorts as the oldest: it stays in the list, but comes last
    // and is among the first to be pruned.
    if (tec) t = fs::file_time_type::min();
    found.push_back({t, p.string()});
  }
  // Sorted before the limit is applied, since directory order is unspecified; cutting first could
  // drop the newest report. Files with equal times come in no fixed order.
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.time > b.time; });
  std::vector<std::string> out;
  for (size_t i = 0; i < found.size() && i < limit; ++i) out.push_back(found[i].path);
  return out;
}

// The list is newest first, so removal starts at index keep: with 13 reports and keep 10, indexes
// 10, 11 and 12 go. A keep at or above the count removes nothing. The scan limit bounds one call,
// and reports beyond it stay in place.
void prune_selftest_reports(const std::string& dir, size_t keep) {
  const std::vector<std::string> reports = list_selftest_reports(dir, kSelfTestListScanLimit);
  for (size_t i = keep; i < reports.size(); ++i) {
    // A fresh error code per file, and it is not examined, so one file that cannot be removed does
    // not stop the rest.
    std::error_code ec;
    fs::remove(reports[i], ec);
  }
}

}  // namespace kel::driver::selftest
