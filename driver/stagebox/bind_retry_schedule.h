#pragma once
#include <cstdint>

namespace kel::driver {

// The retry schedule of a data socket whose port is busy: at most 12 attempts, the pauses before
// the second and later attempts 50, 100, 200, 400 and then 500 ms. A blocking caller sleeps the
// pauses; a periodic caller asks due() and makes one attempt per call.
class BindRetrySchedule {
 public:
  static constexpr uint32_t kMaxAttempts = 12;
  static constexpr uint32_t kFirstPauseMs = 50;
  static constexpr uint32_t kMaxPauseMs = 500;

  // The pause in ms before the attempt that follows failed_attempts failed ones (0 before the first).
  static uint32_t pause_ms(uint32_t failed_attempts);

  // True when a series is under way (at least one attempt failed on a busy port).
  bool in_progress() const { return failed_ != 0; }
  uint32_t failed_attempts() const { return failed_; }
  // True when the next attempt may be made at now (steady ns): always outside a series.
  bool due(int64_t now_ns) const { return failed_ == 0 || now_ns >= next_due_ns_; }
  // Notes an attempt that found the port busy at now; true when another attempt remains (the series
  // goes on), false when this was the last one (the series is over and forgotten).
  bool note_busy(int64_t now_ns);
  // Forgets the series (after a success or a failure other than a busy port).
  void reset() { failed_ = 0, next_due_ns_ = 0; }

 private:
  uint32_t failed_ = 0;
  int64_t next_due_ns_ = 0;
};

}  // namespace kel::driver
