#pragma once
#include <cstddef>
#include <cstdint>

namespace kel::driver {

// What guard_network_samples changed.
struct GuardedSamples {
  uint64_t non_finite = 0;  // NaN or infinite samples set to 0
  uint64_t limited = 0;     // finite samples beyond the limit set to the limit
};

// Largest magnitude a sample from the network may carry into the input path (the bound the output
// side keeps as well).
inline constexpr float kNetworkSampleLimit = 4.0f;

// True when every sample is finite and within +-kNetworkSampleLimit: guard_network_samples would
// change nothing. Real-time safe; one read of the samples.
bool network_samples_in_range(const float* samples, size_t count);

// Makes samples received from the network safe for the application, in place: a sample that is
// not finite becomes 0, one beyond +-kNetworkSampleLimit becomes that limit. Real-time safe; one
// read of the samples when they are all in range.
GuardedSamples guard_network_samples(float* samples, size_t count);

}  // namespace kel::driver
