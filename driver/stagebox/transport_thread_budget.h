#pragma once
#include <cstdint>

namespace kel::driver {

// The time-constraint budget of a stagebox transport's real-time threads (transmit and receive).
struct TransportThreadBudget {
  static constexpr uint64_t kPeriodNs = 1'333'000;
  static constexpr uint64_t kComputationNs = 900'000;
};

}  // namespace kel::driver
