/*
 * Tests the sample ring through its counters and the samples that come back: transfers are rounded
 * down to whole frames, and a write that finds too little room stores what fits. The ramps give
 * neighbouring samples different values, so a lost or shifted one shows.
 */
#include "driver/bridge/sample_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace kel::driver {
namespace {

std::vector<float> ramp(uint32_t n, float start) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(SampleRing, WritesAndReadsWholeFramesOnly) {
  SampleRing ring;
  ring.set_frame_width(4);
  const std::vector<float> block = ramp(10, 1.0f);
  EXPECT_EQ(ring.write(block.data(), 10), 8u);  // two whole frames; the rest is an overrun
  EXPECT_EQ(ring.overruns(), 1u);
  EXPECT_EQ(ring.written_samples(), 8u);
  std::vector<float> out(16, -1.0f);
  EXPECT_EQ(ring.read(out.data(), 7), 4u);  // one whole frame fits into 7
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 4), ramp(4, 1.0f));
  EXPECT_EQ(ring.fill(), 4u);
}

TEST(SampleRing, FrameWidthZeroCountsAsOne) {
  SampleRing ring;
  ring.set_frame_width(0);
  EXPECT_EQ(ring.frame_width(), 1u);
  const float one = 1.0f;
  EXPECT_EQ(ring.write(&one, 1), 1u);
  EXPECT_EQ(ring.overruns(), 0u);
}

TEST(SampleRing, FullRingDropsTheExcessAndWrapsAround) {
  SampleRing ring;
  const std::vector<float> big = ramp(SampleRing::kCapacity - 3, 0.0f);
  ASSERT_EQ(ring.write(big.data(), uint32_t(big.size())), big.size());
  const std::vector<float> tail = ramp(5, 1000.0f);
  EXPECT_EQ(ring.write(tail.data(), 5), 3u);
  // Two samples were lost in one call, and the count rises by one: it counts short writes, not
  // samples.
  EXPECT_EQ(ring.overruns(), 1u);
  EXPECT_EQ(ring.write(tail.data(), 5), 0u);
  EXPECT_EQ(ring.overruns(), 2u);

  std::vector<float> sink(SampleRing::kCapacity - 3);
  // Frees all but the three tail samples that filled the ring's last places; the four zeros
  // written next must follow them.
  ASSERT_EQ(ring.read(sink.data(), uint32_t(sink.size())), sink.size());
  EXPECT_EQ(ring.write_silence(4), 4u);  // crosses the end of the buffer
  std::vector<float> out(7, -1.0f);
  ASSERT_EQ(ring.read(out.data(), 7), 7u);
  EXPECT_EQ(out, (std::vector<float>{1000.0f, 1001.0f, 1002.0f, 0.0f, 0.0f, 0.0f, 0.0f}));
}

}  // namespace
}  // namespace kel::driver
