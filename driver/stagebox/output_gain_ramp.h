#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/stagebox/stagebox_output_gain.h"

namespace kel::driver {

// The output volume and mute as the transport's write path applies them: a cube-root taper onto
// -64 dB and a per-frame glide toward the target.
class OutputGainRamp {
 public:
  // Channels the gain touches (the first ones of each frame).
  static constexpr uint32_t kGainChannels = 12;
  static constexpr float kFloorDb = -64.0f;
  static constexpr float kSnapToZero = 0.000001f;
  // A gain this close to its target (-106 dB of difference) takes the target itself.
  static constexpr float kSnapToTarget = 0.000005f;

  // The gain for a volume (0..1) and mute: 0 when muted or at or below 0, 1 at or above 1, else
  // 10^(-64 (1 - cbrt(volume)) / 20); 0 for anything not finite (a NaN volume included).
  static float target_for(float volume, bool mute);

  // Notices a changed volume or mute in the record (storing the seen values and a new target), then
  // glides the gain one step per frame (landing on the target once within 5e-6) and scales the first 12 channels of every frame by it (not at
  // gain 1). Changes samples in place; allocates nothing.
  static void apply(StageboxOutputGain& gain, float* samples, size_t frames, uint32_t channels);
};

}  // namespace kel::driver
