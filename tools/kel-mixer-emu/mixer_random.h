#pragma once
// A small seeded random source (splitmix64): the same fault decisions on every machine for a seed.
#include <cstdint>

namespace kel::mixeremu {

class MixerRandom {
 public:
  explicit MixerRandom(uint64_t seed) : state_(seed) {}

  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // True with the given percentage (0..100); 0 never, 100 always.
  bool chance(double percent) {
    return percent > 0 && double(next() >> 11) * (1.0 / 9007199254740992.0) * 100.0 < percent;
  }

 private:
  uint64_t state_;
};

}  // namespace kel::mixeremu
