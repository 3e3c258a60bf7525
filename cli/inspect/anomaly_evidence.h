#pragma once
// A box document's own list of anomalies turned into findings and evidence.
#include <string>
#include <string_view>

#include "cli/inspect/bundle_inspection.h"
#include <nlohmann/json.hpp>

namespace kel::cli {

// For each text of doc's "anomalies" array, in order, appends the finding prefix + text and the
// evidence name + ": anomaly=" + text; other elements are passed over. True when one was appended.
bool append_anomalies(BundleInspection& record, const std::string& name, const nlohmann::json& doc,
                      std::string_view finding_prefix);

}  // namespace kel::cli
