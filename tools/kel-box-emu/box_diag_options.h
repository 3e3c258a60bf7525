#pragma once
// The command line of the box emulator's diagnostics side: counters that scripts raise in its
// telemetry and mixer documents, and the anomalies its diagnostics and mixer report.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/emu-support/option_table.h"
#include "tools/emu-support/scripted_counter.h"
#include "tools/kel-box-emu/box_anchor_reply.h"
#include "tools/kel-box-emu/box_scripted_evidence.h"

namespace kel::boxemu {

struct BoxDiagOptions {
  // Raised by a step on every request of the route that reports them (telemetry for the box's own
  // counters, the mixer route for "osc_timeouts" and "osc_errors"), or over time.
  std::vector<emu::ScriptedCounter> counters;
  std::vector<std::string> anomalies;        // reported by /api/v1/diag and /api/v1/mixer
  AnchorReply anchor_reply = AnchorReply::kFull;  // the form of the clock-anchor probe's reply
  std::string passport_build_stamp;  // when set, the card, diag and mixer documents carry it
  BoxEvidenceScript evidence;        // flight incidents and the mixer transcript
};

// The names --script-counter accepts.
const std::vector<std::string>& box_scripted_counter_names();

// The usage lines of these options.
std::string box_diag_usage();

// The rows of these options (with the scripted evidence's), storing into *out.
emu::OptionTable box_diag_options(BoxDiagOptions* out);

}  // namespace kel::boxemu
