#pragma once
// The driver telemetry pass: host callback stalls, host-side drops and receive gaps in the stored
// telemetry snapshot, and its flight incidents on the timeline.
#include "cli/inspect/inspection_context.h"

namespace kel::cli {

// driver_telemetry.json: findings, evidence, signals and incident events; a blind spot for the
// collector's stub or a document that is not an object; nothing when the entry is absent.
void scan_driver_telemetry(InspectionContext& c);

}  // namespace kel::cli
