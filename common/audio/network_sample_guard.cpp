/*
 * Tests a buffer with a vector pass and rewrites samples one by one only when that pass finds a
 * bad one, so a buffer already in range is never written.
 */
#include "common/audio/network_sample_guard.h"

#include <cmath>

#include "common/audio/sample_transpose_kernels.h"

namespace kel::driver {

bool network_samples_in_range(const float* samples, size_t count) {
  if (samples == nullptr) return true;
  // The copy kernels' watch, on 4-sample vectors: it finds out-of-range and non-finite samples alike.
  transpose_kernels::InRangeWatch watch;
  const auto* at = reinterpret_cast<const uint8_t*>(samples);
  size_t i = 0;
  // Steps of 16, then 4, then single samples read exactly count floats: 23 samples go as 16, 4 and
  // 3.
  for (; i + 16 <= count; i += 16, at += 64) {
    watch.see(transpose_kernels::load4(at));
    watch.see(transpose_kernels::load4(at + 16));
    watch.see(transpose_kernels::load4(at + 32));
    watch.see(transpose_kernels::load4(at + 48));
  }
  for (; i + 4 <= count; i += 4, at += 16) watch.see(transpose_kernels::load4(at));
  for (; i < count; ++i, at += 4) watch.see_word(at);
  return watch.in_range();
}

GuardedSamples guard_network_samples(float* samples, size_t count) {
  GuardedSamples changed;
  if (samples == nullptr || network_samples_in_range(samples, count)) return changed;
  for (size_t i = 0; i < count; ++i) {
    const float v = samples[i];
    // Any comparison with NaN is false, so NaN falls through to the isfinite test; the inverted
    // test, skipping unless above the limit, would let it pass.
    if (std::fabs(v) <= kNetworkSampleLimit) continue;
    if (!std::isfinite(v)) {
      samples[i] = 0.0f;
      ++changed.non_finite;
    } else {
      samples[i] = v > 0.0f ? kNetworkSampleLimit : -kNetworkSampleLimit;
      ++changed.limited;
    }
  }
  return changed;
}

}  // namespace kel::driver
