#pragma once
// Scripted evidence of the box's diagnostics and mixer documents: flight-recorder incidents in
// /api/v1/diag and the mixer manager's transcript of control exchanges in /api/v1/mixer.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/emu-support/option_table.h"
#include "tools/emu-support/scripted_counter.h"

namespace kel::boxemu {

struct ScriptedIncident {
  uint64_t kind = 0;
  int64_t headroom_us = 0;
};

// One control exchange of the mixer manager; failed ones are reported with "ok": false.
struct ScriptedExchange {
  bool ok = true;
};

struct BoxEvidenceScript {
  std::vector<ScriptedIncident> incidents;
  std::vector<ScriptedExchange> transcript;
};

// The usage lines of these options.
std::string box_evidence_usage();

// The rows of --flight-incident KIND[:HEADROOM_US] and --transcript ok|fail[,ok|fail...], storing
// into *out.
emu::OptionTable box_evidence_options(BoxEvidenceScript* out);

// The ",\"xruns_in_run\":N" member of the diagnostics' ALSA object when a script raises the
// alsa_xruns_in_run counter, else the empty text.
std::string run_xruns_member(const std::vector<kel::emu::ScriptedCounter>& counters, uint64_t value);

// The ",\"flight_recorder\":{...}" member of the diagnostics document with every incident at box
// time now_ns, or the empty text when none is scripted.
std::string flight_recorder_member(const BoxEvidenceScript& script, int64_t now_ns);

// The ",\"transcript\":[...]" member of the mixer manager object with the exchanges at box time
// now_ns, or the empty text when none is scripted.
std::string transcript_member(const BoxEvidenceScript& script, int64_t now_ns);

}  // namespace kel::boxemu
