#pragma once
// The box's report of its logs: what /api/v1/logs answers when a report is scripted, and the push
// of that report to a host's report listener.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/emu-support/option_table.h"

namespace kel::boxemu {

struct BoxLogsReport {
  enum class Reply : uint8_t { kPlain, kEmpty, kChunked };
  enum class PushFraming : uint8_t { kLength, kSplit, kNoLength };

  bool scripted = false;  // any report option given: /api/v1/logs answers the report
  std::string node_id = "kel-box-emu";
  std::string boot_id;
  std::string timestamp;
  std::string event_type;
  std::string stagebox_log;
  std::string stagebox_err;
  std::string dmesg;
  std::string crash_log;
  std::string file;  // the whole body read from this file instead
  Reply reply = Reply::kPlain;
  std::string push_to;  // HOST:PORT; push the report there and exit
  std::string push_from;  // the local address the push leaves from; empty: the route's
  PushFraming push_framing = PushFraming::kLength;
};

// The usage lines of the report options.
std::string box_logs_report_usage();

// The rows of the report options, storing into *out.
emu::OptionTable box_logs_report_options(BoxLogsReport* out);

// The report body: the file's bytes when one is named (empty when it cannot be read), else a JSON
// object of the members that are set.
std::string box_logs_report_body(const BoxLogsReport& report);

// The whole HTTP answer of /api/v1/logs: 200 with the body, chunked in two chunks, or nothing.
std::string box_logs_report_reply(const BoxLogsReport& report);

// POSTs the report to push_to (a dotted IPv4 address and port) with the chosen framing, writes
// the listener's answer to out and returns 0 when it was a 200, 1 otherwise.
int push_box_logs_report(const BoxLogsReport& report, std::FILE* out);

}  // namespace kel::boxemu
