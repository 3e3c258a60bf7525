#pragma once
// The timed measurement's routes: which job they use, its status text, and start and stop.
#include <map>
#include <memory>
#include <string>

#include "panel/app/mini_server_config.h"
#include "panel/diagnostics/measurement.h"

namespace kel::driver {

// The configuration's job when it has one, else the process-wide one.
std::shared_ptr<measure::Measurement> panel_measurement_runner(const MiniServerConfig& config);

// The status text of one consistent moment of the job.
std::string measure_status_json(measure::Measurement& job);
// Starts a run of the query's "seconds": {"ok":true}, or "bad_value", "measure_busy" or
// "measure_no_box" with the seconds text as detail (empty when the key is absent).
std::string panel_measure_start(const std::map<std::string, std::string>& query, measure::Measurement& job);
// Asks a run to end early without waiting: {"ok":true}, run or not.
std::string panel_measure_stop(measure::Measurement& job);

}  // namespace kel::driver
