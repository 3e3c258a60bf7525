/*
 * Turns binned durations into percentiles by walking the bins upwards, and durations into short
 * text.
 */
#include "common/audio/histogram_percentile.h"

#include <cmath>
#include <cstdio>

namespace kel::driver {

uint64_t latency_bin_upper_edge_ns(uint32_t bin) {
  if (bin <= 7) return uint64_t(bin + 1) * 1000;
  if (bin >= LatencyHistogram::kOverflowBin) return 0;
  // Each octave has eight steps and its step width doubles: bin 15 gives (7 + 9) << 0 = 16 us, bin
  // 16 gives (0 + 9) << 1 = 18 us.
  return (uint64_t((bin & 7) + 9) << ((bin >> 3) - 1)) * 1000;
}

uint64_t histogram_percentile(const LatencyHistogram& h, double q) {
  if (h.count == 0) return 0;
  // Rounding up picks a whole sample: q 0.5 of 5 samples gives 3.
  const double target = std::ceil(q * double(h.count));
  uint64_t sum = 0;
  for (uint32_t i = 0; i < LatencyHistogram::kBins; ++i) {
    sum += h.bins[i];
    if (double(sum) < target) continue;
    if (i == LatencyHistogram::kOverflowBin) return h.max_ns;
    const uint64_t edge = latency_bin_upper_edge_ns(i);
    return edge < h.max_ns ? edge : h.max_ns;
  }
  return h.max_ns;
}

const char* format_ms(uint64_t ns, char* out, size_t size) {
  uint64_t us = ns / 1000;
  // The cap bounds the text at nine characters plus the terminator, which fits MsText.
  if (us > 99999999) us = 99999999;
  std::snprintf(out, size, "%llu.%03llu", static_cast<unsigned long long>(us / 1000),
                static_cast<unsigned long long>(us % 1000));
  return out;
}

}  // namespace kel::driver
