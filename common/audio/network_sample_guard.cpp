#include "common/audio/network_sample_guard.h"

#include <cmath>

namespace kel::driver {

bool network_samples_in_range(const float* samples, size_t count) {
  if (samples == nullptr) return true;
  // NaN fails every comparison, so one test finds out-of-range and non-finite samples alike.
  bool clean = true;
  for (size_t i = 0; i < count; ++i) clean &= std::fabs(samples[i]) <= kNetworkSampleLimit;
  return clean;
}

GuardedSamples guard_network_samples(float* samples, size_t count) {
  GuardedSamples changed;
  if (samples == nullptr || network_samples_in_range(samples, count)) return changed;
  for (size_t i = 0; i < count; ++i) {
    const float v = samples[i];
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
