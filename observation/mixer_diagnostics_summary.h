#pragma once
// The local mixer server's health reduced to a fixed set of counters and the "kel_server_" reasons
// that name what looks wrong; shared vocabulary of the self-test, the measurement and the bundle
// inspector.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kel::driver {

struct MixerDiagnosticsSummary {
  bool reachable = false;
  bool fault = false;
  std::string build;
  std::string version;
  uint64_t xruns = 0;
  uint64_t driver_xruns = 0;
  uint64_t network_xruns = 0;
  uint64_t dsp_over_budget = 0;
  uint64_t clock_unlocked = 0;
  uint64_t dsp_glitches = 0;
  uint64_t nan_infs = 0;
  uint64_t clock_slips = 0;
  uint64_t source_switches = 0;
  uint64_t errors = 0;
  uint64_t anomalies = 0;
  double worst_work_us = 0;
  double budget_us = 0;
  std::vector<std::string> reasons;
};

// The summary of a mixer server snapshot text; the empty (unreachable) summary for an empty text,
// text that is not JSON or JSON that is not an object. Never throws.
MixerDiagnosticsSummary summarize_mixer_diagnostics(const std::string& text);

// Raises the six maxima (driver and network xruns, DSP over budget, clock unlocked, DSP glitches,
// NaN/Inf) to the members of the same names of value; a value that is not an object changes nothing.
void update_mixer_maxima(MixerDiagnosticsSummary& summary, const nlohmann::json& value);

}  // namespace kel::driver
