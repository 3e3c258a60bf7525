/*
 * Reads host ticks from the platform and derives the tick rate from a timebase fixed at
 * construction.
 */
#include "driver/core/mach_host_clock.h"

namespace kel::driver {

MachHostClock::MachHostClock() : timebase_(platform::host_timebase()) {}

MachHostClock::MachHostClock(platform::HostTimebase timebase) : timebase_(timebase) {}

uint64_t MachHostClock::now() const { return platform::host_ticks(); }

double MachHostClock::ticks_per_ns() const {
  if (timebase_.numer == 0) return 1.0;
  // The timebase turns ticks into nanoseconds as numer / denom, so the inverse is needed here:
  // 125/3 gives 0.024 ticks per ns, or 24,000,000 per second.
  return double(timebase_.denom) / double(timebase_.numer);
}

double MachHostClock::ticks_per_second() const { return ticks_per_ns() * 1e9; }

const MachHostClock& default_mach_clock() {
  static const MachHostClock clock;
  return clock;
}

}  // namespace kel::driver
