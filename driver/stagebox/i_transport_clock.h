#pragma once
#include <cstdint>

namespace kel::driver {

// The steady clock a stagebox transport reads for its schedules and measurements. Safe to call from
// any thread, real-time ones included.
class ITransportClock {
 public:
  virtual ~ITransportClock() = default;
  // Steady (monotonic) time in ns.
  virtual int64_t steady_ns() const = 0;
};

}  // namespace kel::driver
