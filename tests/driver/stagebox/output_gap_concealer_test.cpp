/*
 * Checks how a gap in the output is covered with the last block played. remember keeps that block,
 * fill_chunk produces gap frames from a position in the gap, finish_gap notes where the gap ended,
 * and fade_in_after_gap blends the continuing repeat into the next real block. The calls build on
 * each other in that order.
 */
#include "driver/stagebox/output_gap_concealer.h"

#include <gtest/gtest.h>

#include <vector>

namespace kel::driver {
namespace {

// A 32-frame block of 14 channels whose frame f holds f + c / 100 in channel c.
std::vector<float> block32() {
  std::vector<float> b(32 * 14);
  for (int f = 0; f < 32; ++f)
    for (int c = 0; c < 14; ++c) b[f * 14 + c] = float(f) + float(c) / 100.0f;
  return b;
}

TEST(OutputGapConcealer, GapPlaysTheLastBlockBackwardsThenForwards) {
  OutputGapConcealer c;
  const auto b = block32();
  c.remember(b.data(), 32, 14);
  ASSERT_TRUE(c.can_repeat(14));
  const float* s = c.fill_chunk(0, 100, 14, true);
  for (int j = 0; j < 100; ++j) {
    // One round is 32 frames backwards and 32 forwards. Both end frames play twice: 31 down to 0,
    // 0 up to 31, then 31 again at j = 64, so the turns make no jump.
    const int p = j % 64;
    const int m = p < 32 ? 31 - p : p - 32;
    ASSERT_EQ(s[j * 14], float(m)) << j;
    ASSERT_EQ(s[j * 14 + 13], float(m) + 0.13f) << j;
  }
  EXPECT_EQ(s[0], 31.0f);
  EXPECT_EQ(s[31 * 14], 0.0f);
  EXPECT_EQ(s[32 * 14], 0.0f);
  EXPECT_EQ(s[63 * 14], 31.0f);
  EXPECT_EQ(s[64 * 14], 31.0f);
}

TEST(OutputGapConcealer, GapWithoutABlockIsSilent) {
  OutputGapConcealer c;
  const float* s = c.fill_chunk(0, 10, 14, false);
  for (int i = 0; i < 140; ++i) EXPECT_EQ(s[i], 0.0f);
}

TEST(OutputGapConcealer, NextBlockFadesInFromWhereTheGapEnded) {
  OutputGapConcealer c;
  const auto b = block32();
  c.remember(b.data(), 32, 14);
  c.finish_gap(100, true);
  std::vector<float> next(32 * 14, 100.0f);
  c.fade_in_after_gap(next.data(), 32, 14);
  EXPECT_FALSE(c.crossfade_pending());
  for (int k = 0; k < 16; ++k) {
    // The weight runs from 1/17 to 16/17, so frame 16 is the first one left alone. At k = 0 the
    // repeat stands at 100 % 64 = 36, which is frame 4, giving 100/17 + 4 * 16/17, about 9.65.
    const float w = float(k + 1) / 17.0f;
    const int p = (100 + k) % 64;
    const float from = float(p < 32 ? 31 - p : p - 32);
    EXPECT_FLOAT_EQ(next[k * 14], 100.0f * w + from * (1.0f - w)) << k;
  }
  EXPECT_EQ(next[16 * 14], 100.0f);
}

TEST(OutputGapConcealer, OversizedBlockIsForgotten) {
  OutputGapConcealer c;
  const auto b = block32();
  c.remember(b.data(), 32, 14);
  std::vector<float> big(8193);
  c.remember(big.data(), 8193, 1);
  // The block that is too large also drops the good one before it, as that is no longer the last
  // block played.
  EXPECT_FALSE(c.can_repeat(14));
  EXPECT_EQ(c.last_frames(), 0u);
}

}  // namespace
}  // namespace kel::driver
