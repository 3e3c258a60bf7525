// The guard on samples from the network: which samples it changes, to what, and the quick check that
// tells it has nothing to do, over every length around the check's vector steps.
#include "common/audio/network_sample_guard.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using kel::driver::guard_network_samples;
using kel::driver::GuardedSamples;
using kel::driver::network_samples_in_range;

// Each case's sample is planted at one index of a buffer whose other samples are in range, so the
// quick check, the counts and the final buffer all depend on that sample.
TEST(NetworkSampleGuard, EachKindOfSampleIsKeptZeroedOrLimitedAtEveryPlaceOfEveryLength) {
  struct SampleCase {
    const char* name;
    float sample;
    float becomes;  // compared bit for bit
    // An infinity or NaN counts here and becomes 0, although an infinity also lies beyond the
    // limit; no case sets both flags.
    bool non_finite;
    bool limited;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The limit is inclusive: 4.0 and -4.0 stay, while the next float above 4.0 is cut back to 4.0.
  const SampleCase cases[] = {
      {.name = "quiet", .sample = 0.25f, .becomes = 0.25f, .non_finite = false, .limited = false},
      {.name = "negative zero", .sample = -0.0f, .becomes = -0.0f, .non_finite = false, .limited = false},
      {.name = "denormal",
       .sample = std::numeric_limits<float>::denorm_min(),
       .becomes = std::numeric_limits<float>::denorm_min(),
       .non_finite = false,
       .limited = false},
      {.name = "the limit", .sample = 4.0f, .becomes = 4.0f, .non_finite = false, .limited = false},
      {.name = "minus the limit", .sample = -4.0f, .becomes = -4.0f, .non_finite = false, .limited = false},
      {.name = "just above the limit",
       .sample = std::nextafter(4.0f, 5.0f),
       .becomes = 4.0f,
       .non_finite = false,
       .limited = true},
      {.name = "far below", .sample = -1e30f, .becomes = -4.0f, .non_finite = false, .limited = true},
      {.name = "largest",
       .sample = std::numeric_limits<float>::max(),
       .becomes = 4.0f,
       .non_finite = false,
       .limited = true},
      {.name = "infinity", .sample = inf, .becomes = 0.0f, .non_finite = true, .limited = false},
      {.name = "minus infinity", .sample = -inf, .becomes = 0.0f, .non_finite = true, .limited = false},
      {.name = "quiet NaN",
       .sample = std::numeric_limits<float>::quiet_NaN(),
       .becomes = 0.0f,
       .non_finite = true,
       .limited = false},
      {.name = "negative NaN with payload",
       .sample = std::bit_cast<float>(0xFFC01234u),
       .becomes = 0.0f,
       .non_finite = true,
       .limited = false},
      {.name = "signalling NaN", .sample = std::bit_cast<float>(0x7F800001u), .becomes = 0.0f, .non_finite = true,
       .limited = false},
  };
  for (const SampleCase& c : cases) {
    // Lengths below, on and above multiples of 4 and 16 put the planted sample both in full groups
    // and in a leftover tail; 70 leaves 6 samples after 64.
    for (const size_t length : {1u, 3u, 4u, 5u, 15u, 16u, 17u, 31u, 33u, 64u, 70u}) {
      for (size_t at = 0; at < length; ++at) {
        std::vector<float> samples(length);
        // The remainder becomes int before 4 is taken off, since an unsigned 0 - 4 would wrap to a
        // huge value. Index 0 gives -2, index 8 gives 2 and index 9 starts again at -2.
        for (size_t i = 0; i < length; ++i) samples[i] = float(int(i % 9) - 4) * 0.5f;  // -2 .. 2
        samples[at] = c.sample;
        const bool clean = !c.non_finite && !c.limited;
        // Has to run before the guard, which edits the buffer in place and would leave nothing out
        // of range to find.
        ASSERT_EQ(network_samples_in_range(samples.data(), length), clean)
            << c.name << " length " << length << " at " << at;
        const GuardedSamples changed = guard_network_samples(samples.data(), length);
        ASSERT_EQ(changed.non_finite, c.non_finite ? 1u : 0u) << c.name << " length " << length << " at " << at;
        ASSERT_EQ(changed.limited, c.limited ? 1u : 0u) << c.name << " length " << length << " at " << at;
        // A float comparison takes -0.0 and 0.0 as equal, so comparing bits is what catches a lost
        // sign.
        ASSERT_EQ(std::bit_cast<uint32_t>(samples[at]), std::bit_cast<uint32_t>(c.becomes))
            << c.name << " length " << length << " at " << at;
        for (size_t i = 0; i < length; ++i) {
          if (i == at) continue;
          ASSERT_EQ(samples[i], float(int(i % 9) - 4) * 0.5f) << c.name << " sample " << i;
        }
      }
    }
  }
  // A null pointer means nothing to do, even with a length of 8.
  EXPECT_TRUE(network_samples_in_range(nullptr, 8));
  EXPECT_EQ(guard_network_samples(nullptr, 8).non_finite, 0u);
}

}  // namespace
