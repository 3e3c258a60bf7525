/*
 * Holds one period of the signal twice: in playing order, and as a sorted table of packed keys
 * that find() searches by bit pattern. build() fills both from the generator's register steps, and
 * find() takes candidates from the table and confirms them against the ordered samples.
 */
#include "common/test_signal/prbs_reference.h"

#include <algorithm>
#include <bit>
#include <new>
#include <stdexcept>

#include "common/test_signal/prbs_generator.h"

namespace kel::driver {

bool PrbsReference::reserve(uint32_t length) {
  if (length == 0) length = kDefaultLength;
  if (length > kMaxLength) return false;
  try {
    samples_.reserve(length);
    lookup_.reserve(length);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

bool PrbsReference::build(uint32_t seed, uint32_t length) {
  clear();
  if (length == 0) length = kDefaultLength;
  if (!reserve(length)) return false;
  samples_.resize(length);
  lookup_.resize(length);
  uint32_t state = PrbsGenerator::initial_state(seed);
  first_state_ = state;
  for (uint32_t i = 0; i < length; ++i) {
    state = PrbsGenerator::step(state);
    const float sample = PrbsGenerator::sample_of(state);
    samples_[i] = sample;
    // With the index in the low half, sorting puts equal patterns side by side in rising index
    // order, so find() meets the lowest index first.
    lookup_[i] = uint64_t(std::bit_cast<uint32_t>(sample)) << 32 | i;
  }
  std::sort(lookup_.begin(), lookup_.end());
  return true;
}

void PrbsReference::clear() {
  samples_.clear();
  lookup_.clear();
  first_state_ = 0;
}

bool PrbsReference::matches(uint32_t seed, uint32_t length) const {
  if (length == 0) length = kDefaultLength;
  // Seeds are compared after normalisation, so 0 and 0x12345678 count as the same.
  return !samples_.empty() && samples_.size() == length && first_state_ == PrbsGenerator::initial_state(seed);
}

bool PrbsReference::find(const float* window, uint32_t count, uint32_t& index) const {
  if (!window || count == 0 || samples_.empty()) return false;
  const uint64_t pattern = std::bit_cast<uint32_t>(window[0]);
  const uint32_t n = size();
  for (auto it = std::lower_bound(lookup_.begin(), lookup_.end(), pattern << 32);
       it != lookup_.end() && (*it >> 32) == pattern; ++it) {
    // One equal sample is not proof: different 31-bit states can round to the same float, so the
    // whole window is compared.
    const uint32_t i = uint32_t(*it);
    uint32_t k = 0;
    uint32_t r = i;
    for (; k < count; ++k) {
      if (!(window[k] == samples_[r])) break;
      // The window may run past the period's end: from i = 47990 of 48000, k = 10 compares with
      // sample 0.
      if (++r == n) r = 0;
    }
    if (k == count) {
      index = i;
      return true;
    }
  }
  return false;
}

}  // namespace kel::driver
