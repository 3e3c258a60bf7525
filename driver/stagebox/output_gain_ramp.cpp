#include "driver/stagebox/output_gain_ramp.h"

#include <cmath>

namespace kel::driver {

float OutputGainRamp::target_for(float volume, bool mute) {
  if (mute) return 0.0f;
  if (volume <= 0.0f) return 0.0f;
  if (volume >= 1.0f) return 1.0f;
  const float g = std::pow(10.0f, kFloorDb * (1.0f - std::cbrt(volume)) / 20.0f);
  return std::isfinite(g) ? g : 0.0f;
}

void OutputGainRamp::apply(StageboxOutputGain& gain, float* samples, size_t frames, uint32_t channels) {
  if (samples == nullptr || channels == 0) return;
  const float volume = gain.volume_scalar.load(std::memory_order_relaxed);
  const uint8_t mute = gain.mute.load(std::memory_order_relaxed);
  if (!(volume == gain.last_volume) || mute != gain.last_mute) {
    gain.last_volume = volume;
    gain.last_mute = mute;
    gain.target_gain = target_for(volume, mute != 0);
  }
  const uint32_t n = channels < kGainChannels ? channels : kGainChannels;
  float g = gain.current_gain;
  const float target = gain.target_gain;
  // A gain that sits on its target does not glide: at 1 (the usual case) nothing is touched, else
  // every frame is scaled by the same gain.
  if (g == target) {
    if (g == 1.0f) return;
    for (size_t f = 0; f < frames; ++f) {
      float* frame = samples + f * channels;
      for (uint32_t c = 0; c < n; ++c) frame[c] *= g;
    }
    return;
  }
  const float smoothing = gain.smoothing;
  for (size_t f = 0; f < frames; ++f) {
    if (g != target) {
      g = g + (target - g) * smoothing;
      // In single precision the glide stalls a few ulps short of its target (0.9999955 on the way
      // back to 1), which would scale every frame for ever: it lands on the target instead.
      if (std::fabs(target - g) < kSnapToTarget) g = target;
      if (std::fabs(g) < kSnapToZero) g = 0.0f;
    }
    if (g != 1.0f) {
      float* frame = samples + f * channels;
      for (uint32_t c = 0; c < n; ++c) frame[c] *= g;
    }
  }
  gain.current_gain = g;
}

}  // namespace kel::driver
