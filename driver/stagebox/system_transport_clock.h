#pragma once
#include "driver/stagebox/i_transport_clock.h"

namespace kel::driver {

// The host's monotonic clock.
class SystemTransportClock final : public ITransportClock {
 public:
  int64_t steady_ns() const override;
  int64_t wall_ns() const override;
};

}  // namespace kel::driver
