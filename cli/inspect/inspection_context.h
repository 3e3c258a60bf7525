#pragma once
// What an evidence pass works on: the entries it reads, the record it adds to, the signals it
// raises, and the working state the passes share.
#include "cli/inspect/bundle_entry_map.h"
#include "cli/inspect/bundle_inspection.h"
#include "cli/inspect/clock_anchor_index.h"
#include "cli/inspect/verdict_signals.h"

namespace kel::cli {

struct InspectionContext {
  const BundleEntryMap& entries;
  BundleInspection& record;
  VerdictSignals& signals;
  ClockAnchorIndex anchor_index{};
};

}  // namespace kel::cli
