#pragma once
#include <cstdint>

#include "common/concurrency/seqlock.h"

namespace kel {

// One consistent reading of the media clock.
struct MediaClockSnapshot {
  uint64_t anchor_host_ns = 0;
  double host_span = 0.0;
  double media_span = 0.0;
  uint64_t anchor_media_ns = 0;
  uint32_t valid = 0;
  uint8_t rate_valid = 0;
};

// The process-wide media clock, published whole under a seqlock. Nothing in the plug-in publishes
// into it, so it reads as not valid.
class MediaClock {
 public:
  MediaClock() = default;
  MediaClock(const MediaClock&) = delete;
  MediaClock& operator=(const MediaClock&) = delete;

  // The process-wide instance.
  static MediaClock& instance();

  // Publishes a new reading; one writer at a time.
  void publish(const MediaClockSnapshot& snapshot);
  // Copies a consistent reading; false (and a not-valid reading) when no consistent copy was
  // obtained within a bounded number of attempts. Never blocks.
  bool read(MediaClockSnapshot* out) const;

 private:
  kel::Seqlock<MediaClockSnapshot> value_;
};

}  // namespace kel

namespace kel::driver {

// The two results of a PTP follower that media-clock time uses, read by the caller (locked
// first, then offset_ns).
struct PtpFollowerReading {
  bool locked = false;
  double offset_ns = 0.0;
};

// Media-clock time in ns for a host time in ns: host time mapped through the media clock when it
// is valid, minus llround(offset_ns) while the follower is locked. A sender without a PTP
// follower (ptp null) gets 0, the "no timestamp" value.
uint64_t media_clock_time_ns(const PtpFollowerReading* ptp, uint64_t host_ns,
                             const kel::MediaClock& clock = kel::MediaClock::instance());

}  // namespace kel::driver
