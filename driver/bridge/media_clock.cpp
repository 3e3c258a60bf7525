/*
 * Maps host time to media time through a published anchor and rate, then takes off the PTP offset
 * while the follower is locked.
 */
#include "driver/bridge/media_clock.h"

#include <cmath>

namespace kel {
namespace {
constexpr int kReadAttempts = 1000;
}

MediaClock& MediaClock::instance() {
  static MediaClock clock;
  return clock;
}

void MediaClock::publish(const MediaClockSnapshot& s) { value_.store(s); }

bool MediaClock::read(MediaClockSnapshot* out) const {
  if (value_.try_load(out, kReadAttempts)) return true;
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
    // Times up to the anchor hold at its media time; the unsigned difference below would wrap for
    // them.
    if (host_ns <= m.anchor_host_ns) {
      t = m.anchor_media_ns;
    } else {
      const uint64_t elapsed = host_ns - m.anchor_host_ns;
      if (m.rate_valid == 0 || !(m.host_span > 0.0) || !(m.media_span > 0.0)) {
        t = m.anchor_media_ns + elapsed;
      } else {
        // With spans of 1000 host and 1001 media, 2000 ns after the anchor become 2002.
        const double scaled = m.media_span * (double(elapsed) / m.host_span);
        // 2^64: anything at or above it (or not a number) saturates instead of overflowing.
        const uint64_t step = scaled >= 18446744073709551616.0 || std::isnan(scaled)
                                  ? UINT64_MAX
                                  : uint64_t(scaled);
        t = m.anchor_media_ns + step;
      }
    }
  }
  // The bound keeps llround within 64 bits. A negative offset works through unsigned wrap: -5
  // moves t up by 5.
  if (ptp->locked && std::isfinite(ptp->offset_ns) && std::fabs(ptp->offset_ns) < 9.0e18) {
    t -= uint64_t(std::llround(ptp->offset_ns));
  }
  return t;
}

}  // namespace kel::driver
