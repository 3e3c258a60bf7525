#pragma once
// The local mixer server's health reduced to a few counters and machine-readable reasons
// ("kel_server_<what>=<count>") from its combined diagnostics snapshot.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// The summary of a snapshot text; an empty, unparsable or non-object text gives the empty summary
// (not reachable, no reasons). Never throws.
MixerDiagnosticsSummary summarize_mixer_diagnostics(const std::string& snapshot);
// Raises the six glitch maxima to the members of value; a non-object changes nothing.
void update_mixer_maxima(MixerDiagnosticsSummary& summary, const nlohmann::json& value);

}  // namespace kel::driver
