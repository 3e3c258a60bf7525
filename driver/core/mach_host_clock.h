#pragma once
#include <cstdint>

#include "driver/core/i_host_clock.h"
#include "platform/host_time.h"

namespace kel::driver {

// The host clock of the machine: host ticks and their timebase as the platform reports them.
class MachHostClock final : public IHostClock {
 public:
  // Reads the platform's timebase once.
  MachHostClock();
  // Uses the given timebase instead of the platform's.
  explicit MachHostClock(platform::HostTimebase timebase);

  // Current host ticks.
  uint64_t now() const override;
  // denom / numer of the timebase; 1.0 when numer is 0.
  double ticks_per_ns() const override;
  // ticks_per_ns() * 1e9.
  double ticks_per_second() const override;
  // The timebase this clock converts with.
  platform::HostTimebase timebase() const { return timebase_; }

 private:
  platform::HostTimebase timebase_;
};

// The process-wide host clock every device uses; its timebase is read on first use.
const MachHostClock& default_mach_clock();

}  // namespace kel::driver
