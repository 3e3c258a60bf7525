/*
 * Hands each text in a document's anomaly list to record_finding, repeats included, and does
 * nothing when the list is absent or is not an array.
 */
#include "cli/inspect/anomaly_evidence.h"

#include "cli/inspect/json_reading.h"

namespace kel::cli {

void append_anomalies(InspectionContext& c, const std::string& name, const nlohmann::json& doc,
                      const FindingCode& finding) {
  const nlohmann::json* anomalies = json_member(doc, "anomalies");
  if (!anomalies || !anomalies->is_array()) return;
  for (const nlohmann::json& anomaly : *anomalies) {
    // Checked first because get_ref throws on an element that is not a string.
    if (!anomaly.is_string()) continue;
    const std::string& text = anomaly.get_ref<const std::string&>();
    record_finding(c, finding, name + ": anomaly=" + text, text);
  }
}

}  // namespace kel::cli
