/*
 * Feeds a tracker the frame count and sample time of successive IO calls. observe returns the
 * frames skipped since the last cycle and, from the same calls, learns the buffer size. A call at
 * the running cycle's sample time adds to that cycle, while an unusable time or a zero frame count
 * forgets it, so that the next call has nothing to measure a gap from.
 */
#include "driver/stagebox/io_cycle_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kel::driver {
namespace {

TEST(IoCycleTracker, PowerOfTwoIsLearnedAtOnce) {
  IoCycleTracker t;
  EXPECT_EQ(t.observe(512, 0.0), 0u);
  EXPECT_EQ(t.learned_frames(), 512u);
  EXPECT_EQ(t.observe(512, 512.0), 0u);
  EXPECT_EQ(t.learned_frames(), 512u);
  EXPECT_EQ(t.candidate_frames(), 0u);
}

TEST(IoCycleTracker, OtherSizeIsLearnedWhenSeenTwiceInARow) {
  IoCycleTracker t;
  t.observe(480, 0.0);
  EXPECT_EQ(t.learned_frames(), 0u);
  EXPECT_EQ(t.candidate_frames(), 480u);
  t.observe(480, 480.0);
  EXPECT_EQ(t.learned_frames(), 480u);
  EXPECT_EQ(t.candidate_frames(), 0u);
}

TEST(IoCycleTracker, SizesOutsideTheRangeAreNeverLearned) {
  IoCycleTracker t;
  t.observe(8, 0.0);
  // A repeat on the expected sample time would be enough to learn a size within the range. 8192 is
  // a power of two as well, so here the range alone keeps it out.
  t.observe(8, 8.0);
  t.observe(8192, 16.0);
  t.observe(8192, 8208.0);
  EXPECT_EQ(t.learned_frames(), 0u);
  EXPECT_EQ(t.candidate_frames(), 0u);
}

TEST(IoCycleTracker, SkippedCyclesAreReportedInWholeBuffers) {
  struct Case {
    double gap_buffers;
    uint32_t skipped;
  };
  // Only whole buffers count, so a gap of 1.5 still reports 512. A gap of 5 buffers is too long to
  // count as skipped cycles and reports 0.
  const Case cases[] = {{0.5, 0}, {1.0, 512}, {1.5, 512}, {2.0, 1024}, {4.0, 2048}, {5.0, 0}};
  for (const auto& c : cases) {
    IoCycleTracker t;
    t.observe(512, 1000.0);
    // The first buffer ends at 1512, so a gap of 2.0 puts the next call at 2536, with 1024 frames
    // missing.
    const double next = 1000.0 + 512.0 + c.gap_buffers * 512.0;
    EXPECT_EQ(t.observe(512, next), c.skipped) << c.gap_buffers;
    EXPECT_EQ(t.gap_events(), c.skipped ? 1u : 0u) << c.gap_buffers;
    EXPECT_EQ(t.skipped_frames(), c.skipped) << c.gap_buffers;
  }
}

TEST(IoCycleTracker, SplitCycleAddsUpAndStaysInTheCycle) {
  IoCycleTracker t;
  t.observe(256, 4096.0);
  EXPECT_FALSE(t.same_cycle());
  EXPECT_EQ(t.observe(256, 4096.4), 0u);  // the nearest integer is the same cycle
  EXPECT_TRUE(t.same_cycle());
  EXPECT_EQ(t.cycle_frames(), 512u);
  // The cycle's start plus both halves: 4096 + 256 + 256 = 4608, where the next call lands.
  EXPECT_EQ(t.next_time(), 4096 + 512);
  EXPECT_EQ(t.observe(256, 4608.0), 0u);  // the next cycle follows without a gap
  EXPECT_FALSE(t.same_cycle());
  EXPECT_EQ(t.cycle_frames(), 256u);
}

TEST(IoCycleTracker, MissingSampleTimeForgetsTheCycle) {
  // 1e300 is finite but far beyond a 64-bit integer, so a check for NaN and negative values would
  // not catch it.
  const double missing[] = {-1.0, std::numeric_limits<double>::quiet_NaN(), 1e300};
  for (double x : missing) {
    IoCycleTracker t;
    t.observe(256, 0.0);
    EXPECT_EQ(t.observe(256, x), 0u);
    EXPECT_FALSE(t.valid());
    EXPECT_EQ(t.cycle_frames(), 0u);
    // With the cycle forgotten, a far later time is a fresh start, not a gap.
    EXPECT_EQ(t.observe(256, 768.0), 0u);
    EXPECT_EQ(t.gap_events(), 0u);
  }
  IoCycleTracker t;
  t.observe(256, 0.0);
  EXPECT_EQ(t.observe(0, 256.0), 0u);
  EXPECT_FALSE(t.valid());
}

TEST(IoCycleTracker, ResetForgetsTheCycleButKeepsTheLearnedSizeAndCounters) {
  IoCycleTracker t;
  t.observe(512, 0.0);
  t.observe(512, 1024.0);  // one skipped buffer
  t.observe(300, 1536.0);  // candidate 300
  ASSERT_EQ(t.candidate_frames(), 300u);
  t.request_reset();
  EXPECT_EQ(t.observe(512, 100000.0), 0u);  // no gap across the reset
  EXPECT_EQ(t.candidate_frames(), 0u);
  EXPECT_EQ(t.learned_frames(), 512u);
  // The gap from 512 to 1024 before the reset stays counted.
  EXPECT_EQ(t.gap_events(), 1u);
  EXPECT_EQ(t.skipped_frames(), 512u);
}

}  // namespace
}  // namespace kel::driver
