#include "tools/kel-hal-host/host_io_clock.h"

#include <time.h>

#include <cerrno>

#include "platform/host_time.h"

namespace kel::halhost {

HostIoClock::HostIoClock() {
  const kel::platform::HostTimebase tb = kel::platform::host_timebase();
  ns_per_tick_ = tb.denom ? double(tb.numer) / double(tb.denom) : 1.0;
}

uint64_t HostIoClock::now() { return kel::platform::host_ticks(); }

void HostIoClock::wait_until(uint64_t ticks) {
  const uint64_t start = now();
  if (ticks <= start) return;
  // Host ticks and the monotonic clock share their origin only by accident: sleep for the distance.
  const uint64_t target_ns = kel::platform::monotonic_ns() + uint64_t(double(ticks - start) * ns_per_tick_);
  timespec ts{};
  ts.tv_sec = time_t(target_ns / 1000000000ull);
  ts.tv_nsec = long(target_ns % 1000000000ull);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

double HostIoClock::ticks_per_second() const { return 1e9 / ns_per_tick_; }

}  // namespace kel::halhost
