#pragma once
// A stagebox's report of its logs, as a box pushes it or answers /api/v1/logs, and its tolerant
// reader: one JSON object whose members are found by name wherever they first stand as a member.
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

// The value of the first member called name in body: a string with its escapes decoded, an
// object as its raw text (braces included), any other token as its raw text; empty when absent or
// when an object never closes.
std::string json_string_field(std::string_view body, std::string_view name);

// The report in body; no value when body has no non-empty node_id.
std::optional<StageboxReport> parse_stagebox_report(std::string_view body);

}  // namespace kel::cli
