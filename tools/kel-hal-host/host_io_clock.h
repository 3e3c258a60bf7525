#pragma once
// The machine's host clock: ticks of the platform host time, waits by sleeping on the monotonic clock.
#include "tools/kel-hal-host/i_io_clock.h"

namespace kel::halhost {

class HostIoClock : public IIoClock {
 public:
  HostIoClock();
  uint64_t now() override;
  void wait_until(uint64_t ticks) override;
  double ticks_per_second() const override;

 private:
  double ns_per_tick_;
};

}  // namespace kel::halhost
