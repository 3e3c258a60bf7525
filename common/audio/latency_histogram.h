#pragma once
#include <bit>
#include <cstdint>

namespace kel::driver {

// A taken duration histogram: bins 0..7 are one microsecond each, bins 8..151 split every octave
// from 8 us to 2^21 us into eight parts, bin 152 holds everything longer.
struct LatencyHistogram {
  static constexpr uint32_t kBins = 153;
  static constexpr uint32_t kOverflowBin = kBins - 1;

  uint32_t bins[kBins] = {};
  uint64_t count = 0;  // sum of the bins
  uint64_t max_ns = 0;
};

// The bin a duration of d nanoseconds falls into.
constexpr uint32_t latency_bin(uint64_t d_ns) {
  const uint64_t u = d_ns / 1000;
  if (d_ns < 8000) return uint32_t(u);
  const uint32_t p = uint32_t(std::bit_width(u)) - 1;  // highest set bit; u >= 8 here
  if (p >= 21) return LatencyHistogram::kOverflowBin;
  return 8 * (p - 2) + uint32_t((u >> (p - 3)) & 7u);
}

static_assert(latency_bin(7'999) == 7);
static_assert(latency_bin(8'000) == 8);
static_assert(latency_bin(2'097'151'999) == 151);
static_assert(latency_bin(2'097'152'000) == 152);

}  // namespace kel::driver
