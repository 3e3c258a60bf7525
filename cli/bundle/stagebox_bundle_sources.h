#pragma once
// The bundle's stagebox sources: each --box is asked over HTTP for its logs and telemetry (filed
// into the report store), its three passports and a clock anchor; at the end the store is pruned
// and the reports of the last 48 hours join the archive.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/bundle/bundle_collection.h"
#include "cli/bundle/bundle_peers.h"
#include "cli/commands/stagebox_report.h"
#include "cli/commands/stagebox_report_store.h"
#include "observation/http_reply.h"

namespace kel::cli {

inline constexpr int kRecentReportHours = 48;

// The manifest's skipped reason for a --box whose logs and telemetry both went unanswered.
inline constexpr const char* kBoxUnreachableReason = "http_5106_unreachable";
// The manifest's skipped reason for a --box value that is no dotted IPv4 address (never asked).
inline constexpr const char* kInvalidBoxAddressReason = "invalid_address";

// The text with every byte that is not an ASCII letter or digit replaced by '_'.
std::string bundle_box_key(const std::string& ip);

// The text value of the first "build_stamp" member of a compact reply; empty when absent or not a
// text.
std::string reply_build_stamp(const std::string& body);

// What the bundle makes of a box's logs and telemetry replies (no value for a request that got no
// reply; only a 200 reply counts): the report read from the logs, named "stagebox-" + ip when it
// names no node or the generic "stagebox", as an on-demand report without its own timestamp, with
// the telemetry body as its sysinfo; the telemetry's build stamp; and whether the box answered
// either request (else nothing is filed).
struct BundleBoxReplies {
  StageboxReport report;
  std::string build_stamp;
  bool answered = false;
};
BundleBoxReplies bundle_box_replies(const std::string& ip, const std::optional<kel::driver::HttpReply>& logs,
                                    const std::optional<kel::driver::HttpReply>& telemetry);

// Queries one box: files the report it answered with (nothing when it answered neither logs nor
// telemetry), adds its passports (or skipped records), appends its clock anchor and its box
// record. A value that is no dotted IPv4 address is only recorded as skipped.
void query_bundle_box(BundleCollection& c, const std::string& ip, const BundlePeers& peers);

// The regular files under root (the default store root when empty) written within hours of now
// (every file when hours <= 0), as ("stagebox/" + relative path, path); links, empty files and
// hidden entries (reports still being written) are not taken, and the records earlier runs filed
// about their own failed probes of a box are left out.
std::vector<std::pair<std::string, std::string>> collect_recent_stagebox_logs(const std::string& root, int hours,
                                                                              StoreTime now);

// Prunes the report store and adds its reports of the last 48 hours.
void add_recent_stagebox_reports(BundleCollection& c, const std::string& root, StoreTime now);

}  // namespace kel::cli
