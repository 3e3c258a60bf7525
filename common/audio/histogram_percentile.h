#pragma once
#include <cstddef>
#include <cstdint>

#include "common/audio/latency_histogram.h"

namespace kel::driver {

// The upper edge of a duration bin in ns ((i + 1) us for bins 0..7, the octave step above);
// 0 for the overflow bin and beyond, which have none.
uint64_t latency_bin_upper_edge_ns(uint32_t bin);

// The duration below which the fraction q of the histogram's samples lie: the upper edge of the
// bin where the running count reaches ceil(q x count), never above the maximum; the maximum for
// the overflow bin or when the count is never reached; 0 for an empty histogram.
uint64_t histogram_percentile(const LatencyHistogram& histogram, double q);

// Milliseconds text of a duration, "%llu.%03llu" of whole microseconds (at most 99999.999) into
// out; returns out.
const char* format_ms(uint64_t ns, char* out, size_t size);

// A format_ms text held by value, for use as a printf argument.
struct MsText {
  char text[16];
  explicit MsText(uint64_t ns) { format_ms(ns, text, sizeof text); }
  const char* c_str() const { return text; }
};

}  // namespace kel::driver
