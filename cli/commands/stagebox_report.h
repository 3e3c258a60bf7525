#pragma once
// A stagebox's report of its logs, as a box pushes it or answers /api/v1/logs, and its tolerant
// reader: one JSON object whose members are found by name wherever they first stand as a member.
#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace kel::cli {

struct StageboxReport {
  std::string node_id;
  std::string boot_id;
  std::string event_type = "ondemand";
  std::string timestamp;
  std::string stagebox_log;
  std::string stagebox_err;
  std::string dmesg;
  std::string crash_log;
  std::string sysinfo;
};

// One member a report is read from.
struct ReportMemberRow {
  std::string_view name;               // the member's name in the body
  std::string StageboxReport::*field;  // where its value goes
  std::string_view file;               // the store's file for its text; empty: a short text kept in memory
  bool fallback = false;               // taken only when the field is still empty after every other member
};

inline constexpr ReportMemberRow kReportMembers[] = {
    {"node_id", &StageboxReport::node_id, ""},
    {"boot_id", &StageboxReport::boot_id, ""},
    {"event_type", &StageboxReport::event_type, ""},
    {"timestamp", &StageboxReport::timestamp, ""},
    {"stagebox_log", &StageboxReport::stagebox_log, "stagebox.log"},
    {"stagebox_err", &StageboxReport::stagebox_err, "stagebox.err"},
    {"dmesg", &StageboxReport::dmesg, "dmesg.log"},
    {"crash_log", &StageboxReport::crash_log, "crash_backtrace.log"},
    {"sysinfo", &StageboxReport::sysinfo, "sysinfo.json"},
    {"sysinfo_json", &StageboxReport::sysinfo, "sysinfo.json", true},
};

// The names of kReportMembers, in its order.
inline constexpr std::array<std::string_view, std::size(kReportMembers)> kReportMemberNames = [] {
  std::array<std::string_view, std::size(kReportMembers)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kReportMembers[i].name;
  return names;
}();

// The value of the first member called name in body: a string with its escapes decoded, an
// object as its raw text (braces included), any other token as its raw text; empty when absent or
// when an object never closes.
std::string json_string_field(std::string_view body, std::string_view name);

// The report in body; no value when body has no non-empty node_id.
std::optional<StageboxReport> parse_stagebox_report(std::string_view body);

// Completes a report whose members have been read: an empty event type reads "ondemand"; no value
// when it names no node.
std::optional<StageboxReport> finish_stagebox_report(StageboxReport report);

}  // namespace kel::cli
