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
  // Wall-clock time in ns since 1970, the clock of the kernel's receive stamps; 0 when unknown (the
  // receive path then times datagrams when it handles them).
  virtual int64_t wall_ns() const { return 0; }
};

}  // namespace kel::driver
