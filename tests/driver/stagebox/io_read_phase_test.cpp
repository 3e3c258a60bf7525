#include "driver/stagebox/io_read_phase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/time_units.h"

namespace kel::driver {
namespace {

using test::kMs;
constexpr int64_t kPeriod = 5'333'333;  // 256 frames at 48 kHz
constexpr int64_t kStart = 1'000 * kMs;

void steady_reads(IoReadPhase& p, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) p.note_read(kStart + int64_t(i) * kPeriod);
}

TEST(IoReadPhase, NothingIsExpectedBeforeTheReadsAreSteady) {
  IoReadPhase p;
  steady_reads(p, IoReadPhase::kSteadyReads - 1);
  EXPECT_EQ(p.period_ns(), 0);
  EXPECT_EQ(p.next_read_after(kStart), 0);
}

TEST(IoReadPhase, SteadyReadsGiveTheNextReadOnTheirGrid) {
  const uint32_t n = IoReadPhase::kSteadyReads + 3;
  IoReadPhase p;
  steady_reads(p, n);
  const int64_t last = kStart + int64_t(n - 1) * kPeriod;
  EXPECT_EQ(p.period_ns(), kPeriod);
  struct Case {
    int64_t after;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {last, last + kPeriod},                           // just after a read: the next one
      {last + kPeriod - 1, last + kPeriod},             // just before it
      {last + kPeriod, last + 2 * kPeriod},             // at it: the one after
      {last + kPeriod + kPeriod / 2, last + 2 * kPeriod},  // a read late or missed: the grid goes on
      {last + 2 * kPeriod, 0},                          // two periods without a read: stale
      {last + 5 * kPeriod, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(p.next_read_after(c.after), c.expected) << "after " << c.after - last;
}

TEST(IoReadPhase, SecondCallOfACycleIsNotACycle) {
  IoReadPhase p;
  for (uint32_t i = 0; i < 8; ++i) {
    p.note_read(kStart + int64_t(i) * kPeriod);
    p.note_read(kStart + int64_t(i) * kPeriod + 20'000);  // a split cycle's second call
  }
  EXPECT_EQ(p.period_ns(), kPeriod);
  EXPECT_EQ(p.next_read_after(kStart + 7 * kPeriod + 30'000), kStart + 8 * kPeriod);
}

TEST(IoReadPhase, LateReadsMoveTheGridOnlyByAnEighthAndOnTimeReadsPullItBack) {
  IoReadPhase p;
  int64_t t = kStart;
  for (uint32_t i = 0; i < 8; ++i, t += kPeriod) p.note_read(t);
  // One read 800 us late: the next read is still expected near its place on the grid.
  const int64_t late = 800'000;
  p.note_read(t + late);
  const int64_t expected = p.next_read_after(t + late);
  EXPECT_GT(expected, t + kPeriod);
  EXPECT_LE(expected, t + kPeriod + late / 8 + late / 8);
  // The next read on time puts the grid back where the reads are.
  t += kPeriod;
  p.note_read(t);
  const int64_t back = p.next_read_after(t);
  EXPECT_GE(back, t + kPeriod - late / 8);
  EXPECT_LE(back, t + kPeriod);
}

TEST(IoReadPhase, ALongPauseForgetsThePace) {
  IoReadPhase p;
  steady_reads(p, 8);
  const int64_t last = kStart + 7 * kPeriod;
  ASSERT_NE(p.next_read_after(last), 0);
  p.note_read(last + IoReadPhase::kMaxPeriodNs + 1);
  EXPECT_EQ(p.period_ns(), 0);
  EXPECT_EQ(p.next_read_after(last + IoReadPhase::kMaxPeriodNs + 2), 0);
}

TEST(IoReadPhase, AChangedCycleLengthIsLearned) {
  IoReadPhase p;
  steady_reads(p, 8);
  int64_t t = kStart + 7 * kPeriod;
  const int64_t shorter = kPeriod / 2;
  for (uint32_t i = 0; i < 60; ++i) {
    t += shorter;
    p.note_read(t);
  }
  EXPECT_NEAR(double(p.period_ns()), double(shorter), double(shorter) / 100);
  const int64_t next = p.next_read_after(t);
  EXPECT_NEAR(double(next), double(t + shorter), double(shorter) / 50);
}

}  // namespace
}  // namespace kel::driver
