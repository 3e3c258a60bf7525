#pragma once
// The pseudo-random test signal: a 31-bit linear feedback shift register (taps x^31 + x^28 + 1)
// whose every state becomes one float sample in [-1, 1). The bridge's test-signal output, the
// verifier's reference, the panel's self-test and the command-line tool all draw it from here, so
// they agree bit for bit. No dependency beyond the standard library.
#include <cstdint>

namespace kel::driver {

class PrbsGenerator {
 public:
  static constexpr uint32_t kDefaultSeed = 0x12345678u;
  static constexpr uint32_t kDefaultPeriod = 48000;

  // The register's first state for a seed: its low 31 bits, or 0x12345678 when those are zero.
  static constexpr uint32_t initial_state(uint32_t seed) {
    const uint32_t state = seed & 0x7FFFFFFFu;
    return state == 0 ? kDefaultSeed : state;
  }
  // The register's next state.
  static constexpr uint32_t step(uint32_t state) {
    return ((state << 1) & 0x7FFFFFFFu) | (((state >> 27) ^ (state >> 30)) & 1u);
  }
  // The sample of a state: the state as the nearest float, times 2^-31, doubled, minus 1 (float).
  static float sample_of(uint32_t state) {
    float s = static_cast<float>(state);
    s = s * 0x1p-31f;
    s = s * 2.0f;
    return s - 1.0f;
  }

  // A generator that restarts from seed every period samples (0 means 48000).
  explicit PrbsGenerator(uint32_t seed = kDefaultSeed, uint32_t period = kDefaultPeriod);

  // Restarts the sequence from seed (normalised by initial_state) with the given period (0 = 48000).
  void reset(uint32_t seed, uint32_t period);
  // The next sample; the first one after a reset is the sample after one step from the seed.
  float next();
  // Writes count samples to out[0], out[stride], ... (stride 0 is taken as 1); never allocates.
  void generate(float* out, uint32_t count, uint32_t stride = 1);

  uint32_t seed() const { return seed_; }
  uint32_t state() const { return state_; }
  uint32_t period() const { return period_; }
  uint32_t position() const { return position_; }

 private:
  uint32_t seed_ = kDefaultSeed;
  uint32_t state_ = kDefaultSeed;
  uint32_t period_ = kDefaultPeriod;
  uint32_t position_ = 0;
};

}  // namespace kel::driver
