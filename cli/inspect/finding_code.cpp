/*
 * Records a finding as one code and one evidence sentence, pushed together, and raises up to two
 * verdict signals.
 */
#include "cli/inspect/finding_code.h"

namespace kel::cli {

void record_finding(InspectionContext& c, const FindingCode& finding, std::string evidence, std::string_view detail) {
  std::string code(finding.code);
  code += detail;
  c.record.findings.push_back(std::move(code));
  c.record.evidence.push_back(std::move(evidence));
  // A null member pointer, as in kBuildMismatch, raises nothing.
  if (finding.raises) c.signals.*finding.raises = true;
  if (finding.also_raises) c.signals.*finding.also_raises = true;
}

}  // namespace kel::cli
