#pragma once
// Whether the mixers dropped audio during a measurement: the local mixer server's and every box
// mixer's counters compared between the start and the end of a run.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "observation/mixer_diagnostics_summary.h"

namespace kel::driver::measure {

constexpr const char* kMixerServerSnapshotName = "mixer_server";
constexpr const char* kStageboxMixerSnapshotName = "stagebox_mixer";

struct BoxMixerCounters {
  uint64_t osc_timeouts = 0;
  uint64_t osc_errors = 0;
};

// The counters of one box mixer's member value: from its "manager" object when it has one, else
// from the value; a member that is not a non-negative integer reads as 0.
BoxMixerCounters box_mixer_counters(const nlohmann::json& value);

class MixerCounterDeltas {
 public:
  // Records a snapshot taken at the start of the run; names other than the two mixer snapshots
  // are ignored.
  void take_baseline(const std::string& name, const std::string& text);
  // Compares a snapshot taken at the end with its baseline, adding gaps and detail lines.
  void take_end(const std::string& name, const std::string& text);

  uint64_t host_mixer_gaps() const { return host_gaps_; }
  uint64_t box_mixer_gaps() const { return box_gaps_; }
  const std::vector<std::string>& detail_lines() const { return lines_; }

 private:
  MixerDiagnosticsSummary host_start_;
  std::map<std::string, BoxMixerCounters> box_start_;
  uint64_t host_gaps_ = 0;
  uint64_t box_gaps_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace kel::driver::measure
