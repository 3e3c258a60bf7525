#pragma once
// The system's monotonic clock.
#include "platform/host_time.h"
#include "tools/kel-box-emu/i_box_clock.h"

namespace kel::boxemu {

class MonotonicBoxClock : public IBoxClock {
 public:
  int64_t now_ns() const override { return int64_t(kel::platform::monotonic_ns()); }
};

}  // namespace kel::boxemu
