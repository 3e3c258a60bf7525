#pragma once
#include <cstdint>

#include "common/audio/latency_histogram.h"

namespace kel::driver {

// The histogram bin of an IO operation's duration in ns: whole microseconds below 8 us, eight bins
// per octave up to 2^21 us, bin 152 above.
constexpr uint32_t io_duration_bucket(uint64_t duration_ns) { return latency_bin(duration_ns); }

}  // namespace kel::driver
