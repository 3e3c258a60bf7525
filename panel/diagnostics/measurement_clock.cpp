/*
 * Implements the job's clock on std::chrono, with ticks and wait deadlines sharing the steady
 * clock so that wall-clock changes do not disturb them.
 */
#include "panel/diagnostics/measurement_clock.h"

#include <chrono>

namespace kel::driver::measure {

int64_t SystemMeasurementClock::steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t SystemMeasurementClock::wall_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void SystemMeasurementClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                        int64_t deadline_ns) {
  // deadline_ns must come from steady_ns(), whose epoch it shares; a past deadline does not block.
  cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns)));
}

}  // namespace kel::driver::measure
