#pragma once
#include <atomic>
#include <cstdint>

#include "common/audio/latency_histogram.h"

namespace kel::driver {

// Lock-free duration histogram: real-time producers add, a control-side reader takes (reads and
// resets) it. An add racing a take lands in this take or the next one.
class LatencyHistogramStore {
 public:
  LatencyHistogramStore() = default;
  LatencyHistogramStore(const LatencyHistogramStore&) = delete;
  LatencyHistogramStore& operator=(const LatencyHistogramStore&) = delete;

  // Counts one duration and raises the maximum; wait-free apart from the maximum's CAS loop.
  void add(uint64_t duration_ns);

  // Moves every bin and the maximum into out and leaves them zero; out.count is the sum taken.
  void take(LatencyHistogram& out);

  // Sets every bin and the maximum to zero.
  void clear();

  // Current maximum in ns, without resetting it.
  uint64_t peek_max_ns() const { return max_ns_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> bins_[LatencyHistogram::kBins] = {};
  std::atomic<uint64_t> max_ns_{0};
};

}  // namespace kel::driver
