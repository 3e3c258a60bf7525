#pragma once
// The emulators' seeded random source (splitmix64): the same sequence on every machine for a
// seed, so a seed repeats a run's fault decisions and jitter exactly.
#include <cstdint>

namespace kel::emu {

class SeededRandom {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}

  // The next 64 random bits.
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
  // True with the given percentage (0..100); 0 never (and draws nothing), 100 always.
  bool chance(double percent) { return percent > 0 && unit() * 100.0 < percent; }
  // Uniform in [0, bound]; 0 when bound is 0.
  uint64_t up_to(uint64_t bound) { return bound == 0 ? 0 : next() % (bound + 1); }

 private:
  uint64_t state_;
};

}  // namespace kel::emu
