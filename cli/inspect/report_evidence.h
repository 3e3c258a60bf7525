#pragma once
// The self-test and measurement pass: the newest report of each kind under "measurements/" judged
// by its verdict and counters, and the clock anchors of every report.
#include "cli/inspect/inspection_context.h"

namespace kel::cli {

// Selects the newest self-test and measurement reports by entry name, adds every report's anchors,
// then applies the self-test rule table (first match only) and the measurement gap rules.
void scan_selftest_and_measurement_reports(InspectionContext& c);

}  // namespace kel::cli
