/*
 * Renders a sine by stepping a phase counted in cycles, so a rate change alters only the step and
 * the wave continues unbroken.
 */
#include "tools/kel-hal-host/tone_generator.h"

#include <cmath>

namespace kel::halhost {

ToneGenerator::ToneGenerator(double frequency_hz, double sample_rate, float amplitude)
    : frequency_(frequency_hz), amplitude_(amplitude) {
  set_sample_rate(sample_rate);
}

void ToneGenerator::set_sample_rate(double sample_rate) {
  step_ = sample_rate > 0.0 ? frequency_ / sample_rate : 0.0;
  // Whole cycles per frame are dropped, so the single subtraction in fill() is enough to wrap the
  // phase.
  step_ -= std::floor(step_);
}

void ToneGenerator::fill(float* out, uint32_t frames, uint32_t channels) {
  constexpr double kTwoPi = 6.283185307179586;
  for (uint32_t f = 0; f < frames; ++f) {
    const float v = amplitude_ * float(std::sin(kTwoPi * phase_));
    for (uint32_t c = 0; c < channels; ++c) out[size_t(f) * channels + c] = v;
    phase_ += step_;
    if (phase_ >= 1.0) phase_ -= 1.0;
  }
}

}  // namespace kel::halhost
