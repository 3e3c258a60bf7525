#pragma once
#include <cstdint>

namespace kel::driver {

// The host's tick clock: the time base of the audio server's zero timestamps. Implementations are
// safe to call from any thread, including real-time ones.
class IHostClock {
 public:
  virtual ~IHostClock() = default;

  // Current host time in ticks.
  virtual uint64_t now() const = 0;
  // Host ticks per nanosecond.
  virtual double ticks_per_ns() const = 0;
  // Host ticks per second.
  virtual double ticks_per_second() const = 0;
};

}  // namespace kel::driver
