#pragma once
// The time source that paces IO cycles, in the host ticks that zero timestamps are given in.
#include <cstdint>

namespace kel::halhost {

class IIoClock {
 public:
  virtual ~IIoClock() = default;
  // Current host time in ticks.
  virtual uint64_t now() = 0;
  // Returns once host time has reached ticks (at once when it already has).
  virtual void wait_until(uint64_t ticks) = 0;
  // Host ticks in one second.
  virtual double ticks_per_second() const = 0;
};

}  // namespace kel::halhost
