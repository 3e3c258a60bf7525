#pragma once
// The time the emulator runs on, in nanoseconds of a clock that never goes back.
#include <cstdint>

namespace kel::mixeremu {

class IMixerClock {
 public:
  virtual ~IMixerClock() = default;
  virtual int64_t now_ns() const = 0;
};

}  // namespace kel::mixeremu
