#pragma once
// The bundle's report sources: the panel state file, the measurement and self-test reports
// (named or the newest ones) and the short summaries of their verdicts.
#include <string>

#include "cli/bundle/bundle_collection.h"

namespace kel::cli {

// Adds the newest three measurement reports, then the newest three self-test reports, of dir.
void add_newest_reports(BundleCollection& c, const std::string& dir);

// Fills the manifest's verdict summaries from every measurements/ source (each read up to 4 MiB).
void add_verdict_summaries(BundleCollection& c);

}  // namespace kel::cli
