#pragma once
// The JSON form of a run report, one object on one line, for tests and scripts.
#include <string>

#include "tools/kel-hal-host/run_report.h"

namespace kel::halhost {

// The report as JSON text (no trailing newline).
std::string run_report_json(const RunReport& report);

}  // namespace kel::halhost
