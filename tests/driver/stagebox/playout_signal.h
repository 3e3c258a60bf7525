#pragma once
#include <cmath>
#include <cstdint>

namespace kel::test {

// The test signal: frame n, channel c. Channel 0 carries the frame index (mod 8192) so that output
// frames can be traced back to the frames the box sent.
inline float playout_signal(uint64_t n, uint32_t c) {
  return float((n % 8192) + 1) / 16384.0f + float(c) / 1048576.0f;
}
// The frame index (mod 8192) a channel-0 sample carries; -1 for anything that is not a signal sample.
inline int64_t playout_signal_index(float v) {
  const double x = double(v) * 16384.0 - 1.0;
  const double r = std::round(x);
  if (r < 0 || r > 8191 || std::fabs(x - r) > 0.01) return -1;
  return int64_t(r);
}

}  // namespace kel::test
