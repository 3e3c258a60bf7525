/*
 * Checks that discard() drops whole frames, at most what the ring holds, and that reading goes on
 * at the first sample kept.
 */
#include <gtest/gtest.h>

#include <vector>

#include "driver/bridge/sample_ring.h"

namespace kel::driver {
namespace {

TEST(SampleRingDiscard, DropsWholeFramesUpToWhatTheRingHolds) {
  SampleRing ring;
  ring.set_frame_width(4);
  std::vector<float> v(40);
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(i);
  ASSERT_EQ(ring.write(v.data(), 40), 40u);
  EXPECT_EQ(ring.discard(10), 8u);  // two whole frames
  EXPECT_EQ(ring.fill(), 32u);
  std::vector<float> out(4);
  ASSERT_EQ(ring.read(out.data(), 4), 4u);
  EXPECT_EQ(out[0], 8.0f);
  // 40 written, 8 discarded and 4 read leave 28.
  EXPECT_EQ(ring.discard(1000), 28u);
  EXPECT_EQ(ring.fill(), 0u);
  EXPECT_EQ(ring.discard(4), 0u);
}

}  // namespace
}  // namespace kel::driver
