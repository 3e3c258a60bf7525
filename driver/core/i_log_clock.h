#pragma once
#include <cstdint>
#include <ctime>

namespace kel::driver {

// The clocks the driver log stamps its entries with. Called from real-time threads: implementations
// must not block, allocate or lock.
class ILogClock {
 public:
  // Wall-clock time since 1970.
  virtual timespec wall() = 0;
  // Steady (monotonic) time in nanoseconds.
  virtual uint64_t mono_ns() = 0;

 protected:
  ~ILogClock() = default;
};

}  // namespace kel::driver
