#pragma once
// The panel's one measurement job, built on first use from the panel's own sources.
#include <memory>

#include "panel/diagnostics/measurement.h"

namespace kel::driver {

// The process-wide job: the discovered boxes, the box requests, the driver log found when it is
// built, the report folder and the five snapshot sources. Lives until the process exits.
std::shared_ptr<measure::Measurement> panel_default_measurement();

}  // namespace kel::driver
