#pragma once
#include <atomic>
#include <cstdint>

namespace kel::test {

// A clock that moves only when the test says so.
class FakeClock {
 public:
  explicit FakeClock(uint64_t start_ns = 1'000'000'000ull) : now_(start_ns) {}
  uint64_t now_ns() const { return now_.load(std::memory_order_relaxed); }
  void advance_ns(uint64_t ns) { now_.fetch_add(ns, std::memory_order_relaxed); }
  void set_ns(uint64_t ns) { now_.store(ns, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> now_;
};

}  // namespace kel::test
