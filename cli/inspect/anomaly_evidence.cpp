#include "cli/inspect/anomaly_evidence.h"

#include "cli/inspect/json_reading.h"

namespace kel::cli {

bool append_anomalies(BundleInspection& record, const std::string& name, const nlohmann::json& doc,
                      std::string_view finding_prefix) {
  const nlohmann::json* anomalies = json_member(doc, "anomalies");
  if (!anomalies || !anomalies->is_array()) return false;
  bool any = false;
  for (const nlohmann::json& anomaly : *anomalies) {
    if (!anomaly.is_string()) continue;
    const std::string& text = anomaly.get_ref<const std::string&>();
    record.findings.push_back(std::string(finding_prefix) + text);
    record.evidence.push_back(name + ": anomaly=" + text);
    any = true;
  }
  return any;
}

}  // namespace kel::cli
