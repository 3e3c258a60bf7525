/*
 * Scales the frames at one edge of a buffer in place by a half-cosine gain, one gain per frame for
 * its channels alike.
 */
#include "driver/bridge/audio_fade.h"

#include <algorithm>
#include <cmath>

namespace kel::driver {
namespace {

constexpr float kPi = 3.1415927f;

void scale_frame(float* frame, uint32_t channels, float gain) {
  for (uint32_t c = 0; c < channels; ++c) frame[c] *= gain;
}

}  // namespace

void fade_out(float* buffer, uint32_t frames, uint32_t channels, uint32_t length) {
  if (buffer == nullptr || frames == 0 || channels == 0 || length == 0) return;
  const uint32_t m = std::min(frames, length);
  for (uint32_t k = 1; k <= m; ++k) {
    // Counting k from 1 puts gain 0 on the last frame: with m = 32, k = 16 gives 0.5 and k = 32
    // gives 0.
    const float gain = (std::cos(float(k) * kPi / float(m)) + 1.0f) * 0.5f;
    scale_frame(buffer + size_t(frames - m + k - 1) * channels, channels, gain);
  }
}

void fade_in(float* buffer, uint32_t frames, uint32_t channels, uint32_t length) {
  if (buffer == nullptr || frames == 0 || channels == 0 || length == 0) return;
  const uint32_t m = std::min(frames, length);
  for (uint32_t i = 0; i < m; ++i) {
    // The gain starts at 0 and stays just below 1, which the first untouched frame continues.
    const float gain = (1.0f - std::cos(float(i) * kPi / float(m))) * 0.5f;
    scale_frame(buffer + size_t(i) * channels, channels, gain);
  }
}

}  // namespace kel::driver
