#pragma once
#include <cstdint>

namespace kel::driver {

// How long frames last at rate, in ns; 0 for a rate of 0.
inline uint64_t frames_duration_ns(uint64_t frames, uint32_t rate) {
  return rate != 0 ? frames * 1'000'000'000ull / rate : 0;
}

}  // namespace kel::driver
