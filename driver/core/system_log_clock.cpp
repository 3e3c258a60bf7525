/*
 * Takes both log times from the platform's clocks and splits the wall time into seconds and
 * nanoseconds.
 */
#include "driver/core/system_log_clock.h"

#include "platform/host_time.h"

namespace kel::driver {

timespec SystemLogClock::wall() {
  const int64_t ns = platform::wall_ns();
  timespec ts{};
  ts.tv_sec = time_t(ns / 1000000000ll);
  ts.tv_nsec = long(ns % 1000000000ll);
  // Division truncates towards zero, so -1 ns first gives 0 s and -1 ns; the borrow makes it -1 s
  // and 999999999 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000l;
    ts.tv_sec -= 1;
  }
  return ts;
}

uint64_t SystemLogClock::mono_ns() { return platform::monotonic_ns(); }

}  // namespace kel::driver
