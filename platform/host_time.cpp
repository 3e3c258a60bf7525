/*
 * Reads the system clocks through clock_gettime and defines one host tick as one monotonic
 * nanosecond, so ticks and monotonic_ns values compare directly.
 */
#include "platform/host_time.h"

#include <time.h>

namespace kel::platform {

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t host_ticks() { return monotonic_ns(); }

HostTimebase host_timebase() { return HostTimebase{1, 1}; }

int64_t wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000ll + int64_t(ts.tv_nsec);
}

}  // namespace kel::platform
