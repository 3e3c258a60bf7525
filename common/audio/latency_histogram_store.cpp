/*
 * Counts durations into relaxed atomic bins and drains them by swapping one bin after another with
 * zero, so producers keep adding during a take.
 */
#include "common/audio/latency_histogram_store.h"

#include "common/concurrency/atomic_max.h"

namespace kel::driver {

static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

void LatencyHistogramStore::add(uint64_t duration_ns) {
  bins_[latency_bin(duration_ns)].fetch_add(1, std::memory_order_relaxed);
  kel::atomic_max(max_ns_, duration_ns);
}

void LatencyHistogramStore::take(LatencyHistogram& out) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < LatencyHistogram::kBins; ++i) {
    out.bins[i] = bins_[i].exchange(0, std::memory_order_relaxed);
    sum += out.bins[i];
  }
  // Summed from the values just swapped out, so count agrees with out.bins even while add() runs.
  out.count = sum;
  out.max_ns = max_ns_.exchange(0, std::memory_order_relaxed);
}

void LatencyHistogramStore::clear() {
  for (auto& b : bins_) b.store(0, std::memory_order_relaxed);
  max_ns_.store(0, std::memory_order_relaxed);
}

}  // namespace kel::driver
