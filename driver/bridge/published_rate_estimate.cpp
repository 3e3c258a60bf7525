/*
 * Hands a rate estimate to concurrent readers as one whole, guarded by a sequence counter that is
 * odd while a write is under way. publish makes the counter odd, stores the fields and makes it
 * even again. read copies the fields and repeats until the counter was even and unchanged around
 * the copy.
 */
#include "driver/bridge/published_rate_estimate.h"

#include <thread>

namespace kel::driver {

void PublishedRateEstimate::publish(const RateEstimate& e) {
  for (unsigned spins = 0;; ++spins) {
    uint32_t s = sequence_.load(std::memory_order_relaxed);
    // The weak exchange may fail without cause; the loop simply tries again.
    if ((s & 1u) == 0 &&
        sequence_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
      break;
    if (spins > 64) std::this_thread::yield();
  }
  // Keeps the field stores from becoming visible before the odd counter.
  std::atomic_thread_fence(std::memory_order_release);
  rate_ppb_.store(e.rate_ppb, std::memory_order_relaxed);
  usable_.store(e.usable, std::memory_order_relaxed);
  raw_ppb_.store(e.raw_ppb, std::memory_order_relaxed);
  spread_.store(e.spread, std::memory_order_relaxed);
  jitter_ns_.store(e.jitter_ns, std::memory_order_relaxed);
  points_.store(e.points, std::memory_order_relaxed);
  sequence_.fetch_add(1, std::memory_order_release);
  updates_.fetch_add(1, std::memory_order_relaxed);
}

RateEstimate PublishedRateEstimate::read() const {
  for (;;) {
    const uint32_t before = sequence_.load(std::memory_order_acquire);
    if (before & 1u) continue;
    RateEstimate e;
    e.rate_ppb = rate_ppb_.load(std::memory_order_relaxed);
    e.usable = usable_.load(std::memory_order_relaxed);
    e.raw_ppb = raw_ppb_.load(std::memory_order_relaxed);
    e.spread = spread_.load(std::memory_order_relaxed);
    e.jitter_ns = jitter_ns_.load(std::memory_order_relaxed);
    e.points = points_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    // If the counter went from 4 to 6 during the copy, the fields may be mixed and are read again.
    if (sequence_.load(std::memory_order_relaxed) == before) return e;
  }
}

}  // namespace kel::driver
