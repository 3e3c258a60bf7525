#pragma once
// The receive path's clock-rate results, published whole under a sequence counter so that the
// zero-timestamp path, the telemetry and the clock line read one consistent set without a lock.
// One writer at a time: a writer claims the counter (even to odd) before storing.
#include <atomic>
#include <cstdint>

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
  void publish(const RateEstimate& estimate);
  // A consistent copy of the last set published. Never blocks.
  RateEstimate read() const;
  // Sets published so far.
  uint64_t updates() const { return updates_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> sequence_{0};
  std::atomic<double> rate_ppb_{0.0};
  std::atomic<bool> usable_{false};
  std::atomic<double> raw_ppb_{0.0};
  std::atomic<double> spread_{0.0};
  std::atomic<double> jitter_ns_{0.0};
  std::atomic<uint64_t> points_{0};
  std::atomic<uint64_t> updates_{0};
};

}  // namespace kel::driver
