#pragma once
// The root-cause verdict: the signals weighed in a fixed order into one category, its name and its
// sentence.
#include <string>
#include <string_view>

#include "cli/inspect/bundle_inspection.h"
#include "cli/inspect/verdict_signals.h"

namespace kel::cli {

// The category's name ("clean" for any value that has no row).
std::string_view suspect_category_name(SuspectCategory category);

// Marks the record as an archive that did not open: category, name and the sentence with the path.
void set_unreadable_archive_verdict(BundleInspection& record);

// Writes the record's category, verdict_summary and primary_suspect from the signals and the
// record's build_mismatch.
void decide_verdict(const VerdictSignals& signals, BundleInspection& record);

}  // namespace kel::cli
