#pragma once
#include <cstdint>

namespace kel::platform {

// Ratio that turns host ticks into nanoseconds: ns = ticks * numer / denom.
struct HostTimebase {
  uint32_t numer;
  uint32_t denom;
};

// Host ticks of the monotonic clock (the audio server's time base).
uint64_t host_ticks();
// The tick-to-nanosecond ratio; 1/1 here.
HostTimebase host_timebase();
// Monotonic nanoseconds.
uint64_t monotonic_ns();
// Wall-clock nanoseconds since 1970.
int64_t wall_ns();

}  // namespace kel::platform
