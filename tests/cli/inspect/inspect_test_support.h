#pragma once
// Shared by the inspector's tests: running one evidence pass over an entry table.
#include <string>
#include <utility>

#include "cli/inspect/bundle_entry_map.h"
#include "cli/inspect/bundle_inspection.h"
#include "cli/inspect/inspection_context.h"
#include "cli/inspect/verdict_signals.h"

namespace kel::test {

struct PassResult {
  kel::cli::BundleInspection record;
  kel::cli::VerdictSignals signals;
};

// Runs the passes in order over entries, starting from the given record.
template <typename... Pass>
PassResult run_passes(const kel::cli::BundleEntryMap& entries, kel::cli::BundleInspection start, Pass... passes) {
  PassResult r{std::move(start), {}};
  kel::cli::InspectionContext c{entries, r.record, r.signals};
  (passes(c), ...);
  return r;
}

}  // namespace kel::test
