#pragma once
// A continuous sine in every channel of the blocks the emulator generates.
#include <cstdint>

namespace kel::mixeremu {

class ToneSource {
 public:
  static constexpr double kAmplitude = 0.25;

  // hz 0 gives silence.
  ToneSource(double hz, uint32_t rate) : hz_(hz), rate_(rate) {}

  // Writes the next frames frames of the tone, interleaved, channels samples per frame.
  void fill(float* out, uint16_t channels, uint16_t frames);

 private:
  double hz_;
  uint32_t rate_;
  uint64_t position_ = 0;
};

}  // namespace kel::mixeremu
