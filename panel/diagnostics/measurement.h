#pragma once
// The timed measurement job: one run at a time on its own worker thread samples every box's
// telemetry once a tick for the requested seconds, then collects the driver-log window and the
// end snapshots, judges the gaps and writes the report.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "panel/diagnostics/measurement_clock.h"
#include "observation/measurement_config.h"
#include "observation/measurement_verdict.h"

namespace kel::driver::measure {

enum MeasurementState : int32_t { kIdle = 0, kRunning = 1, kDone = 2, kFailed = 3 };

// One consistent copy of the job's progress and result.
struct MeasurementStatus {
  int32_t state = kIdle;
  int32_t requested_s = 0;
  int32_t elapsed_s = 0;
  int32_t samples = 0;
  MeasurementVerdict verdict;
  std::string report_path;
};

class Measurement {
 public:
  // A job that has never run; clock null: the system's clocks.
  explicit Measurement(MeasurementConfig config, std::shared_ptr<IMeasurementClock> clock = nullptr);
  // Asks a running worker to stop and waits for it (it still writes its report).
  ~Measurement();
  Measurement(const Measurement&) = delete;
  Measurement& operator=(const Measurement&) = delete;

  // Starts a run of seconds (30, 120 or 600); false with *error "bad_value", "no_box" or "busy".
  bool start(int seconds, std::string* error);
  // Asks the current run to end early; does not wait.
  void request_stop();
  // The state, progress, verdict and report path at one moment.
  MeasurementStatus status();

  const MeasurementConfig& config() const { return config_; }

 private:
  void run(int seconds);
  bool stop_requested();

  const MeasurementConfig config_;
  const std::shared_ptr<IMeasurementClock> clock_;
  std::mutex mutex_;  // guards everything below; never held by the worker during a request
  std::condition_variable wake_;
  std::thread worker_;
  MeasurementStatus status_;
  bool stop_ = false;
};

}  // namespace kel::driver::measure
