/*
 * Checks the ring's arithmetic on a single thread. Each test calls reset first, because the
 * channel width it sets decides how many frames fit. write takes and returns samples, while reads,
 * drops and levels count frames.
 */
#include "driver/stagebox/playout_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using kel::driver::PlayoutRing;

// 3640 frames of 18 channels take 65520 samples, so the 4000-frame block is cut at a whole frame.
TEST(PlayoutRing, WritesWholeFramesAndDropsWhatDoesNotFit) {
  PlayoutRing ring;
  ring.reset(18);
  EXPECT_EQ(ring.capacity_frames(), 3640u);
  std::vector<float> block(18 * 4000, 1.0f);
  EXPECT_EQ(ring.write(block.data(), 17), 0u);  // less than a frame
  EXPECT_EQ(ring.write(block.data(), block.size()), 3640u * 18);
  EXPECT_EQ(ring.level_frames(), 3640u);
  EXPECT_EQ(ring.write(block.data(), 18), 0u);  // full
}

// Positions count samples and run on past the wrap: 12 rounds of 60000 end at 720000.
TEST(PlayoutRing, ReadsAcrossTheWrapInOrder) {
  PlayoutRing ring;
  ring.reset(3);
  std::vector<float> src(3 * 20000);
  std::iota(src.begin(), src.end(), 0.0f);
  std::vector<float> dst(src.size());
  uint64_t next = 0;
  // Move far enough that positions wrap around the ring several times.
  for (int round = 0; round < 12; ++round) {
    ASSERT_EQ(ring.write(src.data(), src.size()), src.size());
    ASSERT_EQ(ring.read_frames(dst.data(), 20000), 20000u);
    for (size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst[i], src[i]) << round << " " << i;
    next += src.size();
  }
  EXPECT_EQ(ring.read_position(), next);
  EXPECT_EQ(ring.level_frames(), 0u);
}

// The second drop finds only 70 of the 100 frames, and reading the empty ring leaves the caller's
// buffer untouched.
TEST(PlayoutRing, DropIsBoundedByTheLevel) {
  PlayoutRing ring;
  ring.reset(2);
  std::vector<float> src(2 * 100, 0.5f);
  ring.write(src.data(), src.size());
  EXPECT_EQ(ring.drop_frames(30), 30u);
  EXPECT_EQ(ring.drop_frames(1000), 70u);
  EXPECT_EQ(ring.level_frames(), 0u);
  float out[4] = {9, 9, 9, 9};
  EXPECT_EQ(ring.read_frames(out, 2), 0u);
  EXPECT_EQ(out[0], 9.0f);
}

// A width of 0 is taken as 1, and the write position returns to 0.
TEST(PlayoutRing, ResetEmptiesAndSetsTheWidth) {
  PlayoutRing ring;
  ring.reset(4);
  std::vector<float> src(400, 0.5f);
  ring.write(src.data(), src.size());
  ring.reset(0);
  EXPECT_EQ(ring.frame_width(), 1u);
  EXPECT_EQ(ring.level_frames(), 0u);
  EXPECT_EQ(ring.write_position(), 0u);
}

}  // namespace
