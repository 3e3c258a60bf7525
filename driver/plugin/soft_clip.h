#pragma once
#include <cmath>
#include <cstddef>

namespace kel::driver {

// The mix limiter: unchanged up to 3.0, a parabola bending to 4.0 at 5.0 and above (slope 1 at 3,
// 0 at 5), sign kept; 0 for NaN and infinities.
inline float soft_clip(float x) {
  if (!std::isfinite(x)) return 0.0f;
  const float a = std::fabs(x);
  if (a <= 3.0f) return x;
  const float y = a < 5.0f ? ((a - 3.0f) * -0.25f * (a - 3.0f)) + a : 4.0f;
  return x < 0.0f ? -y : y;
}

// Applies soft_clip to count samples in place.
inline void soft_clip_samples(float* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) samples[i] = soft_clip(samples[i]);
}

}  // namespace kel::driver
