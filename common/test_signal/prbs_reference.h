#pragma once
// One period of the test signal held as a reference, with a lookup from each sample's bit pattern
// to every index where it occurs, so a received stream can be placed within the period by one
// lookup and a few window comparisons. No dependency beyond the standard library.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kel::driver {

class PrbsReference {
 public:
  static constexpr uint32_t kDefaultLength = 48000;
  // Longest reference accepted (about 87 s at 48 kHz).
  static constexpr uint32_t kMaxLength = 1u << 22;

  PrbsReference() = default;

  // Makes room for a reference of length samples (0 = 48000), so building one that long later does
  // not allocate; false when length exceeds kMaxLength or memory runs out.
  bool reserve(uint32_t length);
  // Rebuilds the reference: sample i is the generator's sample after i + 1 steps from seed; length 0
  // means 48000. False (and an empty reference) when length exceeds kMaxLength or memory runs out.
  bool build(uint32_t seed, uint32_t length);
  // Empties the reference, keeping its memory.
  void clear();
  // True when the reference holds the sequence for seed and length (0 = 48000) already.
  bool matches(uint32_t seed, uint32_t length) const;

  uint32_t size() const { return uint32_t(samples_.size()); }
  bool empty() const { return samples_.empty(); }
  float at(uint32_t index) const { return samples_[index]; }
  const float* data() const { return samples_.data(); }

  // Finds the first index i (lowest first) whose pattern equals window[0]'s and where
  // window[k] == reference[(i + k) mod size] as floats for every k < count; false when none does.
  bool find(const float* window, uint32_t count, uint32_t& index) const;

 private:
  std::vector<float> samples_;
  std::vector<uint64_t> lookup_;  // pattern << 32 | index, sorted
  uint32_t first_state_ = 0;      // register state of the seed the samples were built from
};

}  // namespace kel::driver
