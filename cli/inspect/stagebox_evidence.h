#pragma once
// The stagebox pass: the boxes' stored reports (telemetry, error log and logs) of each box's
// newest report folder, as findings, signals and timeline events.
#include <cstdint>
#include <optional>
#include <string_view>

#include "cli/inspect/box_evidence_tables.h"
#include "cli/inspect/box_key_set.h"
#include "cli/inspect/inspection_context.h"

namespace kel::cli {

// The box-specific keys of the diagnostics' run xrun counts ("*" left out).
BoxKeySet run_xrun_keys(const BoxEvidenceTables& tables);

// The xrun count of the current ALSA run that the diagnostics left for a telemetry entry: the
// least box-specific key of run_keys standing at word bounds in the sanitised name, else the "*"
// count; nothing when neither is there.
std::optional<uint64_t> diag_run_xruns_for(const BoxEvidenceTables& tables, const BoxKeySet& run_keys,
                                           std::string_view entry_name);

// Picks each box's newest report folder, then applies the telemetry, error-log and log rules to
// the selected entries in name order.
void scan_stagebox_reports(InspectionContext& c);

}  // namespace kel::cli
