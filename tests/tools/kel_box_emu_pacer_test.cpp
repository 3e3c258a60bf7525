/*
 * Tests CapturePacer, which works out when each capture block is due and which frame it starts at.
 * A sender calls restart with a start time and rate, polls due, and calls advance after each
 * block. Times are passed in as nanoseconds, so seconds of pacing are checked without waiting.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "tools/kel-box-emu/capture_pacer.h"

namespace kel::boxemu {
namespace {

constexpr int64_t kStart = 5'000'000'000;
constexpr int64_t kSecond = 1'000'000'000;

// Blocks that come due between start and start + span, advancing the pacer as a sender would.
uint64_t blocks_due_within(CapturePacer& p, int64_t span) {
  uint64_t n = 0;
  // Ends because each advance moves the next due time on until it passes the span.
  while (p.due(kStart + span)) {
    p.advance();
    ++n;
  }
  return n;
}

TEST(CapturePacer, ABlockIsDueEveryBlockPeriod) {
  CapturePacer p(64, 0, 0, 1);
  p.restart(kStart, 48000);
  EXPECT_FALSE(p.due(kStart));
  EXPECT_EQ(p.next_due_ns(), kStart + 1'333'333);
  EXPECT_TRUE(p.due(kStart + 1'333'333));
  p.advance();
  // One period is 1,333,333.3 ns and two are 2,666,666.7, rounded to 2,666,667. Due times come
  // from the block count, not from adding up rounded periods, so rounding errors do not pile up.
  EXPECT_EQ(p.next_due_ns(), kStart + 2'666'667);
  EXPECT_EQ(p.next_block_frame(), 64u);
  EXPECT_EQ(blocks_due_within(p, 10 * kSecond), 7499u);  // 7500 in all, one taken above
}

TEST(CapturePacer, SkewChangesHowManyBlocksLeavePerSecond) {
  const struct {
    double ppm;
    uint64_t blocks;
  } cases[] = {{0, 7500}, {1000, 7507}, {-1000, 7492}};
  for (const auto& c : cases) {
    CapturePacer p(64, c.ppm, 0, 1);
    p.restart(kStart, 48000);
    EXPECT_EQ(blocks_due_within(p, 10 * kSecond), c.blocks) << c.ppm;
  }
}

TEST(CapturePacer, JitterDelaysBlocksWithinItsBoundAndKeepsTheirOrder) {
  CapturePacer p(64, 0, 500, 11);
  p.restart(kStart, 48000);
  int64_t previous = 0;
  bool any_late = false;
  for (uint64_t k = 0; k < 2000; ++k) {
    const int64_t nominal = kStart + int64_t((double(k + 1) * 64e9 / 48000) + 0.5);
    const int64_t due = p.next_due_ns();
    EXPECT_GE(due, nominal) << k;
    EXPECT_LE(due, nominal + 500'000) << k;
    EXPECT_GE(due, previous) << k;
    // Without this a pacer that ignored jitter would pass the bounds above.
    any_late = any_late || due > nominal + 100'000;
    previous = due;
    p.advance();
  }
  EXPECT_TRUE(any_late);
}

TEST(CapturePacer, TheFramePositionRunsOnAcrossARateChange) {
  CapturePacer p(64, 0, 0, 1);
  p.restart(kStart, 48000);
  EXPECT_EQ(p.frame_position(kStart + kSecond / 2), 24000u);
  for (int i = 0; i < 10; ++i) p.advance();
  p.restart(kStart + kSecond, 96000);
  // Ten blocks of 64 frames were sent, so the new rate continues at frame 640, not at the 48000
  // that the elapsed second would give. A hundredth of a second at 96000 then adds 960.
  EXPECT_EQ(p.next_block_frame(), 640u);
  EXPECT_EQ(p.frame_position(kStart + kSecond + kSecond / 100), 640u + 960u);
  EXPECT_EQ(p.next_due_ns(), kStart + kSecond + 666'667);
}

}  // namespace
}  // namespace kel::boxemu
