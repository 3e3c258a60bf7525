#pragma once
// The mixer walk: the boxes' mixer passports (anomalies and the mixer manager's transcript of
// control exchanges) and, where the walk meets it, the mixer server's diagnostics entry.
#include "cli/inspect/inspection_context.h"

namespace kel::cli {

// Walks the "stagebox_mixer_" and "mixer_passport" entries and mixer_diagnostics.json in name
// order: anomaly findings, transcript and ledger events, the mixer server's fault.
void scan_mixer_passports(InspectionContext& c);

}  // namespace kel::cli
