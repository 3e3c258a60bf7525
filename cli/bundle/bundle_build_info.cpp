/*
 * Works out which builds took part in a bundle and stores this, with the clock anchors, in the
 * manifest members and in two JSON files of the run's temporary folder. add_build_info settles the
 * driver stamp first, because each box is compared with it and build_info_text prints both. The
 * driver logs must already be in the shared collection's source list, and the boxes and anchors
 * gathered, before the two add functions run. Without a temporary folder only the manifest members
 * are filled.
 */
#include "cli/bundle/bundle_build_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "cli/bundle/driver_bundle_sources.h"
#include "cli/bundle/fd_lines.h"
#include "common/telemetry/telemetry_snapshot.h"
#include "common/build/build_stamp.h"
#include "common/text/json_escape.h"
#include "observation/telemetry_snapshot_reader.h"

namespace kel::cli {
namespace {

constexpr char kStartLine[] = "driver log started === build=";
constexpr size_t kMaxLineBytes = 16384;

std::string dump(const nlohmann::json& j, int indent = -1) {
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the library's default
  // handler would throw on them.
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Calls on_line for every line of the file (lines longer than the limit are passed over).
template <typename F>
void for_each_line(const std::string& path, F on_line) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOFOLLOW makes it
  // fail on a link, which is then passed over like an unreadable file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  for_each_fd_line(fd, kMaxLineBytes, on_line);
  ::close(fd);
}

}  // namespace

std::string cli_build_stamp() { return kel::driver::kBuildStamp; }

std::string cli_release() {
  const std::string stamp = cli_build_stamp();
  // Without a '+' find gives npos and the whole stamp is returned; "1.4.0+abc" gives "1.4.0".
  return stamp.substr(0, stamp.find('+'));
}

std::string settle_driver_build_stamp(const BundleSourceList& sources, const std::string& page_path) {
  std::string stamp;
  kel::driver::TelemetrySnapshot snapshot{};
  if (kel::driver::read_telemetry_snapshot(page_path, snapshot)) {
    // strnlen bounds the read, so a build text that fills its array without a closing NUL is still
    // taken correctly.
    const std::string text(snapshot.build_stamp, strnlen(snapshot.build_stamp, sizeof snapshot.build_stamp));
    if (!text.empty()) stamp = text;
  }
  // Each match overwrites stamp, so the last start line of the last driver log in list order wins
  // over the telemetry page and over earlier logs.
  for (const auto& [name, path] : sources) {
    if (!is_driver_log_name(name)) continue;
    for_each_line(path, [&stamp](const std::string& line) {
      // The start text has 29 characters, so a shorter line cannot hold it and the search is
      // spared.
      if (line.size() < 29) return;
      const size_t at = line.find(kStartLine);
      if (at == std::string::npos) return;
      // sizeof counts the closing NUL too (30), hence the - 1 to land just behind "build=".
      std::string rest = line.substr(at + sizeof kStartLine - 1);
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r' || rest.back() == '\n')) rest.pop_back();
      // A start line with nothing behind "build=" leaves the stamp found so far in place.
      if (!rest.empty()) stamp = rest;
    });
  }
  return stamp;
}

std::string box_build_array(const std::vector<BundleBoxRecord>& boxes, const std::string& driver_stamp) {
  nlohmann::json array = nlohmann::json::array();
  for (const BundleBoxRecord& b : boxes) {
    nlohmann::json box = {{"ip", b.ip},
                          {"node_id", b.node_id},
                          {"build_stamp", b.build_stamp},
                          {"commit", build_stamp_commit(b.build_stamp)}};
    // null says that the builds cannot be compared, which readers must keep apart from false, a
    // real difference.
    if (driver_stamp.empty() || b.build_stamp.empty()) {
      box["build_match"] = nullptr;
    } else {
      box["build_match"] = driver_stamp == b.build_stamp;
    }
    array.push_back(std::move(box));
  }
  return dump(array);
}

std::string build_info_text(const BundleManifestMeta& meta, const std::string& boxes_json) {
  std::string out = "{\n";
  out += "  \"release\": " + kel::driver::json_quote(meta.release) + ",\n";
  out += "  \"cli_build_stamp\": " + kel::driver::json_quote(meta.cli_build_stamp) + ",\n";
  out += "  \"cli_commit\": " + kel::driver::json_quote(build_stamp_commit(meta.cli_build_stamp)) + ",\n";
  out += "  \"driver_build_stamp\": " + kel::driver::json_quote(meta.driver_build_stamp) + ",\n";
  out += "  \"driver_commit\": " + kel::driver::json_quote(build_stamp_commit(meta.driver_build_stamp)) + ",\n";
  out += "  \"mixer_build_stamp\": " + kel::driver::json_quote(meta.mixer_build_stamp) + ",\n";
  // The boxes text is inserted unquoted, so it must already be a valid JSON array.
  out += "  \"boxes\": " + (boxes_json.empty() ? std::string("[]") : boxes_json) + "\n";
  out += "}\n";
  return out;
}

void add_clock_anchors(BundleCollection& c) {
  nlohmann::json array = nlohmann::json::array();
  for (const std::string& record : c.anchors) {
    // With exceptions off, a malformed record parses to a discarded value; is_object() is false
    // for it, so it stays out of the array.
    nlohmann::json parsed = nlohmann::json::parse(record, nullptr, false);
    if (parsed.is_object()) array.push_back(std::move(parsed));
  }
  c.meta.clock_anchors = dump(array);
  if (c.meta.clock_anchor.empty() && !c.anchors.empty()) c.meta.clock_anchor = c.anchors.front();
  // The manifest members are set before this return, so the anchors reach the manifest even when
  // no file can be written.
  if (array.empty() || c.temp_dir.empty()) return;
  const std::string path = c.temp_dir + "/kel_clock_anchors_" + c.timestamp + ".json";
  write_bundle_temp_file(c, path, dump(array, 2) + "\n");
  add_bundle_source(c.sources, "clock_anchors.json", path);
}

void add_build_info(BundleCollection& c, const std::string& page_path) {
  c.meta.driver_build_stamp = settle_driver_build_stamp(c.sources, page_path);
  c.meta.boxes = box_build_array(c.boxes, c.meta.driver_build_stamp);
  if (c.temp_dir.empty()) return;
  const std::string path = c.temp_dir + "/kel_build_info_" + c.timestamp + ".json";
  write_bundle_temp_file(c, path, build_info_text(c.meta, c.meta.boxes));
  add_bundle_source(c.sources, "build_info.json", path);
}

}  // namespace kel::cli
