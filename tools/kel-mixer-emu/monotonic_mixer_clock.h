#pragma once
// The system's monotonic clock.
#include "platform/host_time.h"
#include "tools/kel-mixer-emu/i_mixer_clock.h"

namespace kel::mixeremu {

class MonotonicMixerClock : public IMixerClock {
 public:
  int64_t now_ns() const override { return int64_t(kel::platform::monotonic_ns()); }
};

}  // namespace kel::mixeremu
