/*
 * Takes one timestamp into locals, shifts its host time by the converted offset and stores the
 * requested outputs last.
 */
#include "driver/core/fill_zero_timestamp.h"

#include <cmath>
#include <cstdint>

namespace kel::driver {

namespace {

// Host ticks for a nanosecond offset, truncated toward zero; false when it cannot be represented.
bool offset_ticks(double offset_ns, double ticks_per_ns, int64_t* ticks) {
  const double t = std::trunc(offset_ns * ticks_per_ns);
  // The 9.2e18 bound lies just below the int64_t limit of about 9.22e18, so the cast is defined
  // and a negative result can be negated without overflow.
  if (!std::isfinite(t) || t >= 9.2e18 || t <= -9.2e18) return false;
  *ticks = int64_t(t);
  return true;
}

}  // namespace

OSStatus fill_zero_timestamp(ZeroTimestampClock& clock, Float64 host_offset_ns, Float64* sample_time,
                             UInt64* host_time, UInt64* seed) {
  Float64 s = 0.0;
  UInt64 h = 0;
  UInt64 id = 0;
  if (!clock.get(&s, &h, &id)) return kZeroTimestampUnavailable;

  int64_t ticks = 0;
  if (host_time && host_offset_ns != 0.0 &&
      offset_ticks(host_offset_ns, clock.host_clock().ticks_per_ns(), &ticks)) {
    if (ticks >= 0) {
      // With h at 1000, 300 ticks give 700, while 1500 would wrap below zero and so leave 1000.
      if (uint64_t(ticks) <= h) h -= uint64_t(ticks);
    } else {
      const uint64_t back = uint64_t(-ticks);
      if (h <= UINT64_MAX - back) h += back;
    }
  }
  if (sample_time) *sample_time = s;
  if (host_time) *host_time = h;
  if (seed) *seed = id;
  return kAudioHardwareNoError;
}

}  // namespace kel::driver
