#pragma once
#include <atomic>
#include <cstdint>

#include "driver/core/i_host_clock.h"

namespace kel::test {

// A host clock whose ticks move only when the test says so; its tick rate can be changed too.
class FakeHostClock final : public kel::driver::IHostClock {
 public:
  explicit FakeHostClock(double ticks_per_second = 1e9, uint64_t start_ticks = 1'000'000'000ull)
      : now_(start_ticks), ticks_per_second_(ticks_per_second) {}

  uint64_t now() const override { return now_.load(std::memory_order_relaxed); }
  double ticks_per_ns() const override { return ticks_per_second() / 1e9; }
  double ticks_per_second() const override { return ticks_per_second_.load(std::memory_order_relaxed); }

  void advance(uint64_t ticks) { now_.fetch_add(ticks, std::memory_order_relaxed); }
  void set(uint64_t ticks) { now_.store(ticks, std::memory_order_relaxed); }
  void set_ticks_per_second(double tps) { ticks_per_second_.store(tps, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> now_;
  std::atomic<double> ticks_per_second_;
};

}  // namespace kel::test
