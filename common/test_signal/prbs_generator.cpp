/*
 * Produces the repeating signal by stepping a shift register and returning to the seed's state
 * after period_ samples.
 */
#include "common/test_signal/prbs_generator.h"

#include <cstddef>

namespace kel::driver {

PrbsGenerator::PrbsGenerator(uint32_t seed, uint32_t period) { reset(seed, period); }

void PrbsGenerator::reset(uint32_t seed, uint32_t period) {
  seed_ = initial_state(seed);
  state_ = seed_;
  period_ = period == 0 ? kDefaultPeriod : period;
  position_ = 0;
}

float PrbsGenerator::next() {
  // The wrap waits for the following call, so position() reads period_, not 0, after a period's
  // last sample.
  if (position_ >= period_) {
    state_ = seed_;
    position_ = 0;
  }
  state_ = step(state_);
  ++position_;
  return sample_of(state_);
}

void PrbsGenerator::generate(float* out, uint32_t count, uint32_t stride) {
  if (!out) return;
  if (stride == 0) stride = 1;
  for (uint32_t i = 0; i < count; ++i) out[std::size_t(i) * stride] = next();
}

}  // namespace kel::driver
