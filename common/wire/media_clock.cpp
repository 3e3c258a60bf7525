/*
 * Shares a clock snapshot between threads without a lock and turns host time into media time with
 * it. publish makes the sequence odd while it stores the fields and even again afterwards; read
 * retries until it sees the same even number before and after its copy. media_clock_time_ns
 * extrapolates from the snapshot's anchor, then subtracts the PTP offset.
 */
#include "common/wire/media_clock.h"

#include <cmath>

namespace kel {
namespace {
constexpr int kReadAttempts = 1000;
}

MediaClock& MediaClock::instance() {
  static MediaClock clock;
  return clock;
}

void MediaClock::publish(const MediaClockSnapshot& s) {
  // The load and the later stores are not one atomic step, so only one thread may publish at a
  // time.
  const uint32_t seq = sequence_.load(std::memory_order_relaxed);
  sequence_.store(seq + 1, std::memory_order_relaxed);
  // Keeps the odd number ahead of the field stores, so a reader that sees a new field also sees
  // the sequence changed.
  std::atomic_thread_fence(std::memory_order_release);
  anchor_host_ns_.store(s.anchor_host_ns, std::memory_order_relaxed);
  host_span_.store(s.host_span, std::memory_order_relaxed);
  media_span_.store(s.media_span, std::memory_order_relaxed);
  anchor_media_ns_.store(s.anchor_media_ns, std::memory_order_relaxed);
  valid_.store(s.valid, std::memory_order_relaxed);
  rate_valid_.store(s.rate_valid, std::memory_order_relaxed);
  sequence_.store(seq + 2, std::memory_order_release);
}

bool MediaClock::read(MediaClockSnapshot* out) const {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const uint32_t before = sequence_.load(std::memory_order_acquire);
    if (before & 1u) continue;
    MediaClockSnapshot s;
    s.anchor_host_ns = anchor_host_ns_.load(std::memory_order_relaxed);
    s.host_span = host_span_.load(std::memory_order_relaxed);
    s.media_span = media_span_.load(std::memory_order_relaxed);
    s.anchor_media_ns = anchor_media_ns_.load(std::memory_order_relaxed);
    s.valid = valid_.load(std::memory_order_relaxed);
    s.rate_valid = rate_valid_.load(std::memory_order_relaxed);
    // Keeps the field loads before the second look at the sequence; otherwise a torn copy could
    // pass.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == before) {
      *out = s;
      return true;
    }
  }
  *out = MediaClockSnapshot{};
  return false;
}

}  // namespace kel

namespace kel::driver {

uint64_t media_clock_time_ns(const PtpFollowerReading* ptp, uint64_t host_ns,
                             const kel::MediaClock& clock) {
  if (ptp == nullptr) return 0;
  MediaClockSnapshot m;
  clock.read(&m);
  uint64_t t = host_ns;
  if (m.valid != 0) {
    // Host times at or before the anchor give the anchor's media time, which also keeps the
    // subtraction below from wrapping.
    if (host_ns <= m.anchor_host_ns) {
      t = m.anchor_media_ns;
    } else {
      const uint64_t elapsed = host_ns - m.anchor_host_ns;
      // The negated comparisons also catch NaN; without a usable rate, media time advances one to
      // one with host time.
      if (m.rate_valid == 0 || !(m.host_span > 0.0) || !(m.media_span > 0.0)) {
        t = m.anchor_media_ns + elapsed;
      } else {
        // With media_span 1001 and host_span 1000, an elapsed 2000 ns becomes 2002 ns.
        const double scaled = m.media_span * (double(elapsed) / m.host_span);
        // 2^64: anything at or above it (or not a number) saturates instead of overflowing.
        const uint64_t step = scaled >= 18446744073709551616.0 || std::isnan(scaled)
                                  ? UINT64_MAX
                                  : uint64_t(scaled);
        t = m.anchor_media_ns + step;
      }
    }
  }
  if (ptp->locked && std::isfinite(ptp->offset_ns) && std::fabs(ptp->offset_ns) < 9.0e18) {
    // The bound above keeps llround within int64_t. A negative offset wraps in the cast, so
    // subtracting it adds its size: -5 moves t forward by 5.
    t -= uint64_t(std::llround(ptp->offset_ns));
  }
  return t;
}

}  // namespace kel::driver
