#pragma once
// Counters the IO thread keeps while it runs and the control side reads: atomics only, so the IO
// thread never waits. "Interval" fields are taken (read and reset) by the per-second summary;
// the others run for the whole session.
#include <atomic>
#include <cstdint>
#include <cstring>

namespace kel::halhost {

// Raises an atomic maximum to v.
inline void raise_max(std::atomic<uint64_t>& m, uint64_t v) {
  uint64_t cur = m.load(std::memory_order_relaxed);
  while (v > cur && !m.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Stores a non-negative float as bits whose integer order is the float order.
inline uint64_t level_bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline float level_from_bits(uint64_t b) {
  const uint32_t u = uint32_t(b);
  float v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

inline uint64_t double_bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline double double_from_bits(uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

struct IoStats {
  // Cycles and plug-in calls.
  std::atomic<uint64_t> cycles{0};
  std::atomic<uint64_t> read_calls{0};
  std::atomic<uint64_t> write_calls{0};
  std::atomic<uint64_t> call_errors{0};       // non-zero status from an IO call or GetZeroTimeStamp
  std::atomic<uint64_t> last_error_status{0};  // the last such status (as u32)
  std::atomic<uint64_t> last_error_call{0};    // four-character code of the call that failed
  std::atomic<uint64_t> overloads{0};          // wake-ups a whole buffer late; the timeline was re-anchored
  std::atomic<uint64_t> thread_starts{0};
  std::atomic<uint64_t> realtime_granted{0};   // 1 when the last IO thread got the real-time policy

  // Timing, in nanoseconds: wake-up lateness against the cycle's due time, and time spent in the
  // plug-in's IO calls per cycle.
  std::atomic<uint64_t> late_max_ns{0};
  std::atomic<uint64_t> late_sum_ns{0};
  std::atomic<uint64_t> work_max_ns{0};
  std::atomic<uint64_t> work_sum_ns{0};
  std::atomic<uint64_t> interval_late_max_ns{0};
  std::atomic<uint64_t> interval_work_max_ns{0};

  // Levels: peak absolute sample values (as level_bits) and samples that were not finite.
  std::atomic<uint64_t> in_peak{0};
  std::atomic<uint64_t> out_peak{0};
  std::atomic<uint64_t> interval_in_peak{0};
  std::atomic<uint64_t> interval_out_peak{0};
  std::atomic<uint64_t> in_non_finite{0};

  // Zero timestamps as the plug-in reported them.
  std::atomic<uint64_t> zts_reads{0};
  std::atomic<uint64_t> zts_seed_changes{0};
  std::atomic<uint64_t> zts_anomalies{0};     // sample time went back, or moved by no whole period
  std::atomic<uint64_t> zts_first_sample{0};  // double_bits
  std::atomic<uint64_t> zts_first_host{0};
  std::atomic<uint64_t> zts_first_seed{0};
  std::atomic<uint64_t> zts_have_first{0};
  std::atomic<uint64_t> zts_last_sample{0};   // double_bits
  std::atomic<uint64_t> zts_last_host{0};
  std::atomic<uint64_t> zts_last_seed{0};
  std::atomic<uint64_t> zts_ticks_per_frame{0};  // double_bits; 0 until two periods were seen

  // Cycle sample time of the last cycle (double_bits).
  std::atomic<uint64_t> last_cycle_sample{0};
};

}  // namespace kel::halhost
