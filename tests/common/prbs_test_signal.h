#pragma once
// An independent, bit-level model of the test signal for the verifier's tests: a 31-cell shift
// register with feedback from cells 27 and 30, and the sample conversion done by explicit
// round-to-nearest-even of the state to 24 significant bits.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kel::driver::test_signal {

class BitLfsr {
 public:
  explicit BitLfsr(uint32_t seed) {
    uint32_t start = seed & 0x7FFFFFFFu;
    if (start == 0) start = 0x12345678u;
    for (int k = 0; k < 31; ++k) cells_[k] = (start >> k) & 1u;
  }
  void step() {
    const uint8_t feedback = cells_[27] ^ cells_[30];
    for (int k = 30; k > 0; --k) cells_[k] = cells_[k - 1];
    cells_[0] = feedback;
  }
  uint32_t value() const {
    uint32_t v = 0;
    for (int k = 0; k < 31; ++k) v |= uint32_t(cells_[k]) << k;
    return v;
  }

 private:
  std::array<uint8_t, 31> cells_{};
};

// The state rounded to the nearest float (ties to even), scaled to [0, 2), minus one.
inline float sample_of(uint32_t state) {
  uint32_t mantissa = state;
  int shift = 0;
  const int width = std::bit_width(state);
  if (width > 24) {
    shift = width - 24;
    mantissa = state >> shift;
    const uint32_t rest = state & ((1u << shift) - 1u);
    const uint32_t half = 1u << (shift - 1);
    if (rest > half || (rest == half && (mantissa & 1u))) ++mantissa;
  }
  const float scaled = std::ldexp(float(mantissa), shift - 30);
  return scaled - 1.0f;
}

// count samples of the sequence for seed, the first after one step.
inline std::vector<float> sequence(uint32_t seed, uint32_t count) {
  BitLfsr lfsr(seed);
  std::vector<float> out(count);
  for (uint32_t i = 0; i < count; ++i) {
    lfsr.step();
    out[i] = sample_of(lfsr.value());
  }
  return out;
}

}  // namespace kel::driver::test_signal
