#pragma once
// The command line of the box emulator's diagnostics side: counters that scripts raise in its
// telemetry and mixer documents, and the anomalies its diagnostics and mixer report.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/emu-support/scripted_counter.h"
#include "tools/kel-box-emu/box_anchor_reply.h"

namespace kel::boxemu {

// A counter raised by step on every request of the route that reports it (telemetry for the
// box's own counters, the mixer route for "osc_timeouts" and "osc_errors"), or over time.
using ScriptedBoxCounter = kel::emu::ScriptedCounter;

struct BoxDiagOptions {
  std::vector<ScriptedBoxCounter> counters;
  std::vector<std::string> anomalies;        // reported by /api/v1/diag and /api/v1/mixer
  AnchorReply anchor_reply = AnchorReply::kFull;  // the form of the clock-anchor probe's reply
  std::string passport_build_stamp;  // when set, the card, diag and mixer documents carry it
};

// The names --script-counter accepts.
const std::vector<std::string>& box_scripted_counter_names();

// The usage lines of these options.
std::string box_diag_usage();

// Takes one option with its value when it is one of these: *handled is set; false with *why for a
// bad value.
bool parse_box_diag_option(std::string_view arg, std::string_view value, BoxDiagOptions* out, bool* handled,
                           std::string* why);

}  // namespace kel::boxemu
