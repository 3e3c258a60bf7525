#pragma once
// The receive path's clock-rate results, published whole so that the zero-timestamp path, the
// telemetry and the clock line read one consistent set without a lock.
#include <atomic>
#include <cstdint>

#include "common/concurrency/seqlock.h"

namespace kel::driver {

struct RateEstimate {
  double rate_ppb = 0.0;  // domain rate when usable, else 0
  bool usable = false;
  double raw_ppb = 0.0;
  double spread = 0.0;
  double jitter_ns = 0.0;
  uint64_t points = 0;
};

class PublishedRateEstimate {
 public:
  // Publishes a new set; a second writer waits (spinning) until the first is done.
  void publish(const RateEstimate& estimate) {
    value_.store(estimate);
    updates_.fetch_add(1, std::memory_order_relaxed);
  }
  // A consistent copy of the last set published.
  RateEstimate read() const { return value_.load(); }
  // Sets published so far.
  uint64_t updates() const { return updates_.load(std::memory_order_relaxed); }

 private:
  kel::Seqlock<RateEstimate> value_;
  std::atomic<uint64_t> updates_{0};
};

}  // namespace kel::driver
