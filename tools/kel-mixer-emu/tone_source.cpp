/*
 * Fills blocks with one sine whose phase continues across calls through a running frame count.
 */
#include "tools/kel-mixer-emu/tone_source.h"

#include <algorithm>
#include <cmath>

namespace kel::mixeremu {

void ToneSource::fill(float* out, uint16_t channels, uint16_t frames) {
  constexpr double kTwoPi = 6.283185307179586;
  for (uint16_t f = 0; f < frames; ++f) {
    // Wrapping after 1000 seconds keeps the sine's argument small; frequencies in steps of 0.001
    // Hz complete whole cycles by then.
    const double t = double(position_ % (uint64_t(rate_) * 1000)) / double(rate_);
    const float v = hz_ > 0 && rate_ > 0 ? float(kAmplitude * std::sin(kTwoPi * hz_ * t)) : 0.0f;
    std::fill(out + size_t(f) * channels, out + size_t(f + 1) * channels, v);
    ++position_;
  }
}

}  // namespace kel::mixeremu
