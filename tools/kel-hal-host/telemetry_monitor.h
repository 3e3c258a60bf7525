#pragma once
// Reads the plug-in's telemetry page the way the control panel does (a reader that never maps the
// file), keeps a bounded series of samples, and turns a snapshot into one line for people.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/telemetry/driver_shm_channel.h"
#include "common/telemetry/telemetry_snapshot.h"

namespace kel::halhost {

// One snapshot taken at t_s seconds of the run.
struct TelemetrySample {
  double t_s = 0.0;
  uint32_t sequence = 0;
  kel::driver::TelemetrySnapshot snapshot;
};

class TelemetryMonitor {
 public:
  static constexpr size_t kMaxSamples = 4096;

  // A monitor of the page at path (the plug-in's telemetry_shm_path() when empty).
  explicit TelemetryMonitor(std::string path = "");

  // Takes a snapshot now; true when the page held one (it joins the series, the oldest leaving
  // once kMaxSamples are kept). A missing or unpublished page is not an error: false, and
  // last_problem() says why.
  bool sample(double t_s);

  const std::string& path() const { return path_; }
  const std::vector<TelemetrySample>& samples() const { return samples_; }
  bool have_sample() const { return have_last_; }
  const TelemetrySample& last() const { return last_; }
  const std::string& last_problem() const { return problem_; }
  uint64_t failed_reads() const { return failed_reads_; }

  // "owner", "denied" or "unknown" for the page's return_state.
  static const char* return_state_text(uint32_t state);
  // One line for people: device and box, rate and buffer, datagrams sent and received, losses and
  // concealments, input latency (ring level plus the IO buffer), clock rate and round trip.
  static std::string line(const kel::driver::TelemetrySnapshot& s);

 private:
  std::string path_;
  std::unique_ptr<kel::driver::DriverShmChannel> channel_;
  std::vector<TelemetrySample> samples_;
  TelemetrySample last_;
  bool have_last_ = false;
  std::string problem_;
  uint64_t failed_reads_ = 0;
};

}  // namespace kel::halhost
