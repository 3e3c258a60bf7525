/*
 * Spaces out attempts on a busy port with a doubling, capped pause, and ends the series after a
 * fixed number of failures.
 */
#include "driver/stagebox/bind_retry_schedule.h"

namespace kel::driver {

uint32_t BindRetrySchedule::pause_ms(uint32_t failed_attempts) {
  if (failed_attempts == 0) return 0;
  uint32_t pause = kFirstPauseMs;
  // Four failures give 50 * 2 * 2 * 2 = 400 ms; a fifth gives 800, cut to 500 below. Stopping at
  // the cap also keeps large counts from overflowing.
  for (uint32_t i = 1; i < failed_attempts && pause < kMaxPauseMs; ++i) pause *= 2;
  return pause < kMaxPauseMs ? pause : kMaxPauseMs;
}

bool BindRetrySchedule::note_busy(int64_t now_ns) {
  ++failed_;
  if (failed_ >= kMaxAttempts) {
    reset();
    return false;
  }
  next_due_ns_ = now_ns + int64_t(pause_ms(failed_)) * 1'000'000;
  return true;
}

}  // namespace kel::driver
