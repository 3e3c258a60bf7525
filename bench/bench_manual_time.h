#pragma once
// Call-by-call timing for the benchmarks that report manual time: the steady clock and its own cost.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kel::bench {

using Clock = std::chrono::steady_clock;

// Nanoseconds from a to b.
inline int64_t ns_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

// The cost of taking two clock readings back to back (subtracted from every timed call).
inline int64_t clock_overhead_ns() {
  int64_t best = INT64_MAX;
  for (int i = 0; i < 2000; ++i) {
    const auto a = Clock::now();
    const auto b = Clock::now();
    best = std::min(best, ns_between(a, b));
  }
  return best;
}

// Call-by-call timings kept in a buffer sized up front (recording allocates nothing); the median of
// those kept stands for a call's cost on a machine where other work now and then takes the core away
// in the middle of a call, which a mean would count.
class CallTimes {
 public:
  explicit CallTimes(size_t keep = 1 << 16) : ns_(keep) {}
  void add(int64_t ns) { ns_[count_++ % ns_.size()] = ns; }
  uint64_t count() const { return count_; }
  // The median of the timings kept; 0 when there are none.
  double median() {
    const size_t n = std::min<size_t>(count_, ns_.size());
    if (n == 0) return 0.0;
    std::nth_element(ns_.begin(), ns_.begin() + long(n / 2), ns_.begin() + long(n));
    return double(ns_[n / 2]);
  }

 private:
  std::vector<int64_t> ns_;
  uint64_t count_ = 0;
};

}  // namespace kel::bench
