#pragma once
// A cancellable wait whose time moves only when the test says so. The waiting thread polls its
// cancel test every millisecond, so a test never waits long for either outcome.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "driver/stagebox/i_cancellable_wait.h"

namespace kel::test {

class FakeCancellableWait final : public kel::driver::ICancellableWait {
 public:
  bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t delay_ns,
            const std::function<bool()>& cancelled) override {
    const uint64_t deadline = now_.load() + delay_ns;
    waits_.fetch_add(1);
    while (!cancelled()) {
      if (now_.load() >= deadline) {
        expirations_.fetch_add(1);
        return true;
      }
      cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    cancellations_.fetch_add(1);
    return false;
  }

  void advance(uint64_t ns) { now_.fetch_add(ns); }
  uint64_t waits() const { return waits_.load(); }
  uint64_t expirations() const { return expirations_.load(); }
  uint64_t cancellations() const { return cancellations_.load(); }

  // Waits (at most two seconds of real time) until a counter reaches n; false when it did not.
  static bool reaches(const std::atomic<uint64_t>& counter, uint64_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (counter.load() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return counter.load() >= n;
  }
  bool waits_reach(uint64_t n) const { return reaches(waits_, n); }
  bool expirations_reach(uint64_t n) const { return reaches(expirations_, n); }
  bool cancellations_reach(uint64_t n) const { return reaches(cancellations_, n); }

 private:
  std::atomic<uint64_t> now_{0};
  std::atomic<uint64_t> waits_{0};
  std::atomic<uint64_t> expirations_{0};
  std::atomic<uint64_t> cancellations_{0};
};

}  // namespace kel::test
