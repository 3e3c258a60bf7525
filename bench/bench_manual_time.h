#pragma once
// Call-by-call timing for the benchmarks that report manual time: the steady clock and its own cost.
#include <algorithm>
#include <chrono>
#include <cstdint>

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

}  // namespace kel::bench
