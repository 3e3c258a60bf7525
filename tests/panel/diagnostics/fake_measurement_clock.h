#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "panel/diagnostics/measurement_clock.h"

namespace kel::test {

// A clock that moves only when told: in auto mode every wait jumps to its deadline at once; in
// manual mode a wait lasts until the test advances past the deadline or the job is woken.
class FakeMeasurementClock final : public kel::driver::measure::IMeasurementClock {
 public:
  explicit FakeMeasurementClock(bool automatic) : automatic_(automatic) {}
  int64_t steady_ns() override { return now_.load(); }
  int64_t wall_s() override { return 1767225600; }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_ns) override {
    if (deadline_ns != last_deadline_) ++waits_;  // one wait, however often it wakes
    last_deadline_ = deadline_ns;
    if (automatic_) {
      if (now_.load() < deadline_ns) now_.store(deadline_ns);
      return;
    }
    // Wakes at least every millisecond, as a spurious wake-up would, so the job re-checks.
    waiting_.store(true);
    if (now_.load() < deadline_ns) cv.wait_for(lock, std::chrono::milliseconds(1));
    waiting_.store(false);
  }
  void advance_ms(int64_t ms) { now_.fetch_add(ms * 1'000'000); }
  bool waiting() const { return waiting_.load(); }
  int waits() const { return waits_.load(); }

 private:
  const bool automatic_;
  std::atomic<int64_t> now_{1'000'000'000};
  std::atomic<bool> waiting_{false};
  std::atomic<int> waits_{0};
  int64_t last_deadline_ = 0;  // touched only under the job's lock
};

}  // namespace kel::test
