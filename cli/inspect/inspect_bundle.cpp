#include "cli/inspect/inspect_bundle.h"

#include "cli/inspect/driver_log_evidence.h"
#include "cli/inspect/driver_telemetry_evidence.h"
#include "cli/inspect/manifest_evidence.h"
#include "cli/inspect/root_cause_verdict.h"
#include "cli/inspect/timeline_order.h"

namespace kel::cli {
namespace {

using EvidencePass = void (*)(InspectionContext&);

// The passes in the order they run; later ones read what earlier ones found (clock anchors first).
// The self-test and measurement reports, the box diagnostics with the mixer passports and the mixer
// diagnostics, the stagebox reports and the offline card follow the driver logs, in that order.
constexpr EvidencePass kEvidencePasses[] = {
    scan_manifest,
    scan_clock_anchor_file,
    scan_build_info,
    scan_panel_state,
    scan_driver_telemetry,
    scan_driver_logs,
};

}  // namespace

void inspect_entries(const BundleEntryMap& entries, BundleInspection& record) {
  VerdictSignals signals;
  InspectionContext context{entries, record, signals};
  for (EvidencePass pass : kEvidencePasses) pass(context);
  finish_timeline(record);
  decide_verdict(signals, record);
}

BundleInspection inspect_bundle(const std::string& path, const BundleReadLimits& limits) {
  BundleInspection record;
  record.zip_path = path;
  BundleEntryMap entries;
  if (!read_bundle_archive(record, entries, limits)) {
    set_unreadable_archive_verdict(record);
    return record;
  }
  inspect_entries(entries, record);
  return record;
}

}  // namespace kel::cli
