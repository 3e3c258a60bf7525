#pragma once
#include "driver/core/i_log_clock.h"

namespace kel::driver {

// The system's wall and monotonic clocks.
class SystemLogClock final : public ILogClock {
 public:
  // The realtime clock.
  timespec wall() override;
  // The monotonic clock in nanoseconds.
  uint64_t mono_ns() override;
};

}  // namespace kel::driver
