/*
 * Gathers what the bundle holds about stageboxes, from the boxes themselves over HTTP and from the
 * report store on disk. query_bundle_box handles one box: it merges the logs and telemetry replies
 * into one report, stores that if either answered, then fetches three passports and a clock
 * anchor. The box's build stamp is passed along by reference and keeps the first value found.
 * Failed box and passport requests become skipped records, so one silent box does not end the run.
 * add_recent_stagebox_reports serves the store: it prunes first and then adds the recent files as
 * sources.
 */
#include "cli/bundle/stagebox_bundle_sources.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli/bundle/bundle_zip_writer.h"
#include "cli/commands/reply_field.h"
#include "cli/commands/stagebox_report.h"
#include "observation/clock_anchor.h"
#include "observation/stagebox_service.h"

namespace kel::cli {
namespace {

namespace fs = std::filesystem;

// The requests to a box run one after another, so their time limits add up: 3000 + 1500 + 3 * 2500
// + 1000 is 13000 ms for a box.
constexpr int32_t kLogsTimeoutMs = 3000;
constexpr int32_t kTelemetryTimeoutMs = 1500;
constexpr int32_t kPassportTimeoutMs = 2500;
constexpr int32_t kProbeTimeoutMs = 1000;
// Reply size limits in bytes: 4 MiB for logs, telemetry and the clock probe, 256 KiB for a
// passport.
constexpr size_t kReportMaxBytes = 4194304;
constexpr size_t kPassportMaxBytes = 262144;

using kel::driver::HttpReply;

bool is_ok(const std::optional<HttpReply>& reply) { return reply && reply->status == 200; }

bool is_listed(const BundleSourceList& sources, const std::string& name) {
  for (const auto& [existing, unused] : sources)
    if (existing == name) return true;
  return false;
}

// One passport: its body into the run's folder and the sources, or a skipped record.
void fetch_stagebox_endpoint(BundleCollection& c, const BundlePeers& peers, const std::string& ip,
                             const std::string& key, std::string_view path, const std::string& prefix,
                             std::string& build_stamp) {
  const std::optional<HttpReply> reply =
      peers.request("GET", ip, kel::driver::kStageboxHttpPort, path, kPassportTimeoutMs, kPassportMaxBytes);
  const std::string name = prefix + key + ".json";
  if (!reply) {
    c.meta.skipped.push_back({name, "unreachable"});
    return;
  }
  // A 200 reply with an empty body lands here as well and is recorded as "http_200".
  if (reply->status != 200 || reply->body.empty()) {
    c.meta.skipped.push_back({name, "http_" + std::to_string(reply->status)});
    return;
  }
  // The first stamp found wins, in the order telemetry, card, diag, mixer. It is taken before the
  // check for a listed entry, so a box named twice still gets its stamp the second time.
  if (build_stamp.empty()) build_stamp = reply_build_stamp(reply->body);
  // A box named twice keeps its first passport: the entry is listed already, so its file stays.
  if (c.temp_dir.empty() || is_listed(c.sources, name)) return;
  const std::string temp = c.temp_dir + "/kel_" + name + "." + c.timestamp;
  write_bundle_temp_file(c, temp, reply->body);
  add_bundle_source(c.sources, name, temp);
}

void probe_clock_anchor(BundleCollection& c, const BundlePeers& peers, const std::string& ip,
                        const std::string& node_id) {
  // t0 and t1 are this machine's steady clock just before and after the exchange. Together with
  // the box's own receive and send times they form the anchor, so t1 must be read before the reply
  // is parsed, or parsing time would count as travel time.
  const uint64_t t0 = peers.steady_ns();
  const std::string path = std::string(kel::driver::kStageboxClockAnchorProbe) + std::to_string(t0);
  const std::optional<HttpReply> reply =
      peers.request("POST", ip, kel::driver::kStageboxHttpPort, path, kProbeTimeoutMs, kReportMaxBytes);
  const uint64_t t1 = peers.steady_ns();
  // A failed probe leaves no skipped record; the box simply has no anchor.
  if (!is_ok(reply) || reply->body.empty()) return;
  kel::driver::measure::PeerClockReading reading;
  if (!kel::driver::measure::read_box_clock_reply(reply->body, &reading)) return;
  const std::optional<std::string> anchor = kel::driver::measure::clock_anchor_json(
      ip, node_id, t0, t1, reading.rx_mono_ns, reading.tx_mono_ns, reading.wall_iso);
  if (anchor) c.anchors.push_back(*anchor);
}

// True for the record that earlier runs of this tool filed for a box that did not answer: a
// stagebox.err holding only "stagebox <address> did not answer on HTTP 5106". It tells of the
// tool's own failed probe, not of the box.
bool is_failed_probe_record(const fs::path& path, const struct stat& st) {
  constexpr std::string_view kHead = "stagebox ";
  constexpr std::string_view kTail = " did not answer on HTTP 5106\n";
  if (path.filename() != "stagebox.err" || st.st_size > 128) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char text[129];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view body(text, size_t(n));
  // The fixed texts take 9 and 29 bytes, so a body must exceed 38 bytes, which leaves at least one
  // for the address. The address itself is not checked.
  return body.size() > kHead.size() + kTail.size() && body.substr(0, kHead.size()) == kHead &&
         body.substr(body.size() - kTail.size()) == kTail;
}

}  // namespace

// The dots of an IPv4 address become "_", which lets the key serve in both entry names and
// temporary file names.
std::string bundle_box_key(const std::string& ip) {
  std::string key = ip;
  for (char& ch : key)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))) ch = '_';
  return key;
}

std::string reply_build_stamp(const std::string& body) {
  static const std::string kKey = "\"build_stamp\":";
  const size_t at = body.find(kKey);
  // Only a string directly after the colon counts: null, a number or a space there gives the empty
  // text. Just the first occurrence of the key is looked at.
  if (at == std::string::npos || at + kKey.size() >= body.size() || body[at + kKey.size()] != '"') return {};
  return find_reply_field(body, "build_stamp");
}

BundleBoxReplies bundle_box_replies(const std::string& ip, const std::optional<HttpReply>& logs,
                                    const std::optional<HttpReply>& telemetry) {
  BundleBoxReplies out;
  StageboxReport& report = out.report;
  // A logs reply that cannot be parsed leaves the report at its defaults, and the steps below
  // still fill it in.
  if (is_ok(logs))
    if (std::optional<StageboxReport> parsed = parse_stagebox_report(logs->body)) report = std::move(*parsed);
  // An empty or generic node id would make several boxes look the same, so the address is added to
  // tell them apart.
  if (report.node_id.empty() || report.node_id == "stagebox") report.node_id = "stagebox-" + ip;
  // Set whatever the box sent, since this report was asked for by the run and is not one the box
  // filed itself.
  report.event_type = "ondemand";
  report.timestamp.clear();
  if (is_ok(telemetry)) {
    report.sysinfo = telemetry->body;
    out.build_stamp = reply_build_stamp(telemetry->body);
  }
  // One 200 reply out of the two is enough, even when the logs body could not be parsed.
  out.answered = is_ok(logs) || is_ok(telemetry);
  return out;
}

void query_bundle_box(BundleCollection& c, const std::string& ip, const BundlePeers& peers_in) {
  in_addr parsed{};
  // Accepts only a dotted IPv4 address. A host name or an IPv6 address is recorded as skipped
  // before any request is made, and gets no entry in boxes.
  if (::inet_pton(AF_INET, ip.c_str(), &parsed) != 1) {
    c.meta.skipped.push_back({"stagebox:" + ip, kInvalidBoxAddressReason});
    return;
  }
  const BundlePeers peers = resolved_bundle_peers(peers_in);
  const std::string key = bundle_box_key(ip);
  const uint16_t port = kel::driver::kStageboxHttpPort;
  const std::optional<HttpReply> logs =
      peers.request("GET", ip, port, kel::driver::kStageboxLogsPath, kLogsTimeoutMs, kReportMaxBytes);
  const std::optional<HttpReply> telemetry =
      peers.request("GET", ip, port, kel::driver::kStageboxTelemetryPath, kTelemetryTimeoutMs, kReportMaxBytes);

  BundleBoxReplies replies = bundle_box_replies(ip, logs, telemetry);
  StageboxReport& report = replies.report;
  // A reference into replies: the three passport fetches may still fill it, so it is read for the
  // box entry only after them.
  std::string& build_stamp = replies.build_stamp;
  if (replies.answered) {
    store_stagebox_report(report, std::string());
  } else {
    // The failed probe is this run's finding only: filed in the store, later runs would read it
    // back as the box's own report.
    c.meta.skipped.push_back({"stagebox:" + ip, kBoxUnreachableReason});
  }

  // The passports are asked for even when logs and telemetry both failed, as each path may answer
  // on its own. Their order decides whose build stamp is used when telemetry gave none.
  fetch_stagebox_endpoint(c, peers, ip, key, kel::driver::kStageboxCardPath, "card_passport_", build_stamp);
  fetch_stagebox_endpoint(c, peers, ip, key, kel::driver::kStageboxDiagPath, "stagebox_diag_", build_stamp);
  fetch_stagebox_endpoint(c, peers, ip, key, kel::driver::kStageboxMixerPath, "stagebox_mixer_", build_stamp);
  probe_clock_anchor(c, peers, ip, report.node_id);
  // A box that answered nothing is listed too, under the node id made from its address.
  c.boxes.push_back({ip, report.node_id, build_stamp});
}

std::vector<std::pair<std::string, std::string>> collect_recent_stagebox_logs(const std::string& root_in, int hours,
                                                                              StoreTime now) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string root = root_in.empty() ? stagebox_report_root() : root_in;
  std::error_code ec;
  // The status is that of the path itself, so a root that is a link gives an empty list, just like
  // a missing one.
  if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  const fs::recursive_directory_iterator end;
  // An error while moving on ends the walk quietly; the files found up to then are still returned.
  for (; !ec && it != end; it.increment(ec)) {
    // A hidden entry is a report still being written (or left so by a crash): never taken.
    if (it->path().filename().string().starts_with(".")) {
      // Keeps the walk out of a hidden folder; skipping the entry alone would still visit its
      // content.
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    // Folders are dropped as entries here, but the iterator still descends into them. Links and
    // empty files are dropped too.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
    if (is_failed_probe_record(it->path(), st)) continue;
    if (hours > 0) {
      // The division drops the part hour: with hours at 24, a file aged 24 h 59 min counts as 24
      // and is kept, and one aged 25 h is not. A limit of zero or less turns the age test off.
      const int64_t age_hours = (static_cast<int64_t>(now_s) - static_cast<int64_t>(st.st_mtim.tv_sec)) / 3600;
      if (age_hours > hours) continue;
    }
    const std::string rel = it->path().lexically_relative(root).generic_string();
    const std::string name = "stagebox/" + rel;
    if (rel.empty() || !is_safe_entry_name(name)) continue;
    out.emplace_back(name, it->path().string());
  }
  return out;
}

void add_recent_stagebox_reports(BundleCollection& c, const std::string& root_in, StoreTime now) {
  // The root is settled once, so pruning and listing work on the same folder. Pruning comes first,
  // so that no listed path is removed by it afterwards.
  const std::string root = root_in.empty() ? stagebox_report_root() : root_in;
  prune_report_store(root, kReportRetentionDays, now);
  for (const auto& [name, path] : collect_recent_stagebox_logs(root, kRecentReportHours, now))
    add_bundle_source(c.sources, name, path);
}

}  // namespace kel::cli
