#pragma once
// The box diagnostics walk: every box's answer to its diagnostics route gives its ALSA counters of
// the current run, its own anomaly list and its flight-recorder incidents on the host clock.
#include "cli/inspect/inspection_context.h"

namespace kel::cli {

// Walks the "stagebox_diag_" and "kernel_diag" entries in name order: findings and signals for
// xruns and anomalies, timeline events for incidents, and the box tables the stagebox pass reads.
void scan_box_diagnostics(InspectionContext& c);

}  // namespace kel::cli
