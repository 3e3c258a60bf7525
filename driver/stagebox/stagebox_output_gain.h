#pragma once
#include <atomic>
#include <cstdint>

namespace kel::driver {

// The output volume and mute that the HAL controls set and the transport's write path applies.
struct StageboxOutputGain {
  std::atomic<float> volume_scalar{1.0f};
  std::atomic<uint8_t> mute{0};
  float last_volume = 1.0f;
  uint8_t last_mute = 0;
  float current_gain = 1.0f;
  float target_gain = 1.0f;
  float smoothing = 0.0065236f;
  float ramp_ms = 20.0f;
  uint32_t rate = 48000;
  float cos_quarter = -4.371139e-08f;
  float sin_quarter = 1.0f;
};

}  // namespace kel::driver
