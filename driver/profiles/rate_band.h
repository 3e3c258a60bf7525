#pragma once
#include <cstddef>
#include <cstdint>

namespace kel::driver {

// The three sample-rate bands that set the length of rate-dependent channel runs.
enum class RateBand : uint8_t {
  UpTo48k = 0,   // rate <= 48000, 0 included
  UpTo96k = 1,   // 48001 <= rate <= 96000
  Above96k = 2,  // rate > 96000
};

inline constexpr size_t kRateBandCount = 3;

// The band a rate in Hz falls into.
constexpr RateBand rate_band(uint32_t rate) {
  if (rate <= 48000) return RateBand::UpTo48k;
  if (rate <= 96000) return RateBand::UpTo96k;
  return RateBand::Above96k;
}

}  // namespace kel::driver
