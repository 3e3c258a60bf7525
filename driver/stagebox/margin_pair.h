#pragma once
#include <cstdint>

namespace kel::driver {

// A latency mode's playout margin: where it starts (half IO quanta) and how far it may grow (IO quanta).
struct MarginPair {
  uint32_t initial_half_quanta = 3;
  uint32_t max_quanta = 6;

  // The pair for a latency mode: (3, 6) for low latency, (4, 6) for reserve.
  static constexpr MarginPair for_mode(bool low) { return low ? MarginPair{3, 6} : MarginPair{4, 6}; }

  // The pair in one word (initial in the high half) for publishing through an atomic.
  constexpr uint64_t packed() const { return (uint64_t(initial_half_quanta) << 32) | max_quanta; }
  static constexpr MarginPair unpack(uint64_t word) { return MarginPair{uint32_t(word >> 32), uint32_t(word)}; }

  friend constexpr bool operator==(const MarginPair&, const MarginPair&) = default;
};

}  // namespace kel::driver
