#pragma once
// A host clock for IO tests: time moves only when the engine waits (or a test advances it), and
// one wait can be made to return late.
#include <atomic>
#include <cstdint>

#include "tools/kel-hal-host/i_io_clock.h"

namespace kel::halhost::test {

class FakeIoClock : public IIoClock {
 public:
  uint64_t now() override { return now_.load(); }
  void wait_until(uint64_t ticks) override {
    uint64_t t = now_.load();
    if (ticks > t) t = ticks;
    now_.store(t + late_once_.exchange(0));
    waits_.fetch_add(1);
  }
  double ticks_per_second() const override { return 1e9; }

  void advance(uint64_t ns) { now_.fetch_add(ns); }
  // The next wait returns this many ticks after its target.
  void make_next_wait_late(uint64_t ns) { late_once_.store(ns); }
  uint64_t waits() const { return waits_.load(); }

 private:
  std::atomic<uint64_t> now_{1'000'000'000'000ull};
  std::atomic<uint64_t> late_once_{0};
  std::atomic<uint64_t> waits_{0};
};

}  // namespace kel::halhost::test
