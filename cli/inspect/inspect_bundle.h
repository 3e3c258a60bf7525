#pragma once
// One inspection of a diagnostic bundle: the archive read into memory, the evidence passes in their
// fixed order, the timeline put in order and the root-cause verdict.
#include <string>

#include "cli/inspect/bundle_archive_reader.h"
#include "cli/inspect/bundle_entry_map.h"
#include "cli/inspect/bundle_inspection.h"

namespace kel::cli {

// Runs every evidence pass over entries in order, then orders the timeline and sets the verdict.
void inspect_entries(const BundleEntryMap& entries, BundleInspection& record);

// The inspection of the archive at path; a record with archive_opened false and the
// unreadable-archive verdict when it does not open. No archive contents make it fail.
BundleInspection inspect_bundle(const std::string& path, const BundleReadLimits& limits = {});

}  // namespace kel::cli
