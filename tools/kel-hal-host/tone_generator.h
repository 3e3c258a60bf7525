#pragma once
// A sine tone written into interleaved buffers; safe on the IO thread (no allocation, no locks).
#include <cstdint>

namespace kel::halhost {

class ToneGenerator {
 public:
  ToneGenerator(double frequency_hz, double sample_rate, float amplitude);

  // Changes the rate the tone is rendered at, keeping its phase.
  void set_sample_rate(double sample_rate);
  // Writes frames of the tone into all channels of the interleaved buffer out.
  void fill(float* out, uint32_t frames, uint32_t channels);

  double frequency() const { return frequency_; }
  float amplitude() const { return amplitude_; }

 private:
  double frequency_;
  double step_ = 0.0;   // cycles per frame
  double phase_ = 0.0;  // in cycles, [0, 1)
  float amplitude_;
};

}  // namespace kel::halhost
