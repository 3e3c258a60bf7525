#pragma once
// A box document's own list of anomalies turned into findings and evidence.
#include <string>

#include "cli/inspect/finding_code.h"
#include <nlohmann/json.hpp>

namespace kel::cli {

// For each text of doc's "anomalies" array, in order, records the finding with the text as its
// detail and the evidence name + ": anomaly=" + text; other elements are passed over.
void append_anomalies(InspectionContext& c, const std::string& name, const nlohmann::json& doc,
                      const FindingCode& finding);

}  // namespace kel::cli
