#pragma once
// The host time of each IO cycle of a short run, kept in a buffer sized before the run: the IO
// thread appends without allocating or locking, the control side reads after the thread stopped.
#include <atomic>
#include <cstdint>
#include <vector>

namespace kel::halhost {

class CycleTimeLog {
 public:
  // A log for at most capacity cycles; later cycles are not recorded.
  explicit CycleTimeLog(uint32_t capacity) : ticks_(capacity) {}

  // Appends one cycle's host time (IO thread); ignored once full.
  void record(uint64_t ticks) {
    const uint32_t n = count_.load(std::memory_order_relaxed);
    if (n >= ticks_.size()) return;
    ticks_[n] = ticks;
    count_.store(n + 1, std::memory_order_release);
  }
  // How many cycles are recorded.
  uint32_t count() const { return count_.load(std::memory_order_acquire); }
  // The recorded host times, oldest first.
  std::vector<uint64_t> times() const { return {ticks_.begin(), ticks_.begin() + count()}; }

 private:
  std::vector<uint64_t> ticks_;
  std::atomic<uint32_t> count_{0};
};

}  // namespace kel::halhost
