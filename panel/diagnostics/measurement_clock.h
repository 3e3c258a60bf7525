#pragma once
// The clocks a measurement job runs on: the steady clock of its ticks and waits, and the wall
// clock of its report's name. Tests give a clock they advance themselves.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kel::driver::measure {

class IMeasurementClock {
 public:
  virtual ~IMeasurementClock() = default;
  // Steady time in nanoseconds.
  virtual int64_t steady_ns() = 0;
  // Wall-clock seconds since the epoch.
  virtual int64_t wall_s() = 0;
  // Waits on cv (lock held) until notified, woken spuriously or steady_ns() reaches deadline_ns.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_ns) = 0;
};

// The system's steady and wall clocks.
class SystemMeasurementClock final : public IMeasurementClock {
 public:
  int64_t steady_ns() override;
  int64_t wall_s() override;
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_ns) override;
};

}  // namespace kel::driver::measure
