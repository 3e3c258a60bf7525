/*
 * Checks a clock that turns host ticks into pairs of sample time and host time, moving on by one
 * pair per whole period. The first get() sets the anchor, and later pairs count periods from it.
 * rebase() and reset() redraw that line from the current period, while discipline() jumps to a
 * measured rate or steers gently towards it; the seed rises when the line is redrawn. Most tests
 * move a fake host clock by hand to compare exact ticks, and the last runs reset() and
 * discipline() on two threads.
 */
#include "driver/core/zero_timestamp_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "tests/support/alloc_counter.h"
#include "tests/support/fake_host_clock.h"

namespace {

using kel::driver::ZeroTimestampClock;
using kel::test::FakeHostClock;

constexpr uint32_t kZeroStampPeriod = 16384;
constexpr uint32_t kUpdateFrames = 1024;
// 48e6 ticks per second at 48 kHz: 1000 ticks per frame, a period of exactly 16 384 000 ticks.
constexpr double kWholeTicksPerSecond = 48e6;
// 16384 frames of 1000 ticks. With no fraction to truncate, boundaries can be tested to the exact
// tick.
constexpr uint64_t kWholePeriodTicks = 16'384'000;

// Starts with a sample time and seed that the tests never expect from a successful read, so an
// output left unwritten shows up in the comparisons.
struct Pair {
  double sample = -1.0;
  uint64_t host = 0;
  uint64_t seed = 999;
};

// Takes all three outputs and fails the test if the clock has no usable timeline. On a clock not
// yet anchored this call also sets the anchor, which is why many tests call it and drop the
// result.
Pair read(ZeroTimestampClock& clock) {
  Pair p;
  EXPECT_TRUE(clock.get(&p.sample, &p.host, &p.seed));
  return p;
}

TEST(ZeroTimestampClock, FirstGetAnchorsAtNowAndHalfASecondLaterReportsOnePeriod) {
  FakeHostClock host(1e9, 5'000'000'000ull);
  ZeroTimestampClock clock(host, 48000, kZeroStampPeriod, kUpdateFrames);
  const Pair first = read(clock);
  EXPECT_EQ(first.sample, 0.0);
  EXPECT_EQ(first.host, 5'000'000'000ull);
  EXPECT_EQ(first.seed, 0u);

  // Half a second is 500 million ticks, more than one period of 341.3 million but less than two,
  // so exactly one period is counted.
  host.advance(500'000'000);
  const Pair later = read(clock);
  EXPECT_EQ(later.sample, 16384.0);
  EXPECT_EQ(later.host, 5'000'000'000ull + uint64_t(1e9 / 48000.0 * 16384.0));
  // The literal repeats the line above as a fixed number, so the expected value does not rest on
  // the formula alone.
  EXPECT_EQ(later.host, 5'341'333'333ull);
  EXPECT_EQ(later.seed, 0u);
}

TEST(ZeroTimestampClock, PeriodAdvancesOnlyAfterTheWholePeriodHasPassed) {
  // With 1e9 ticks per second a period is 341 333 333.33 ticks: its truncated start is not yet
  // past it, the next tick is.
  FakeHostClock host(1e9, 0);
  ZeroTimestampClock clock(host, 48000, kZeroStampPeriod, kUpdateFrames);
  read(clock);
  host.set(341'333'333);
  EXPECT_EQ(read(clock).sample, 0.0);
  host.set(341'333'334);
  EXPECT_EQ(read(clock).sample, 16384.0);
}

TEST(ZeroTimestampClock, PairAdvancesByOnePeriodExactlyWhenHostTimeCrossesEachBoundary) {
  FakeHostClock host(kWholeTicksPerSecond, 7'000'000);
  ZeroTimestampClock clock(host, 48000, kZeroStampPeriod, kUpdateFrames);
  const uint64_t anchor = read(clock).host;
  for (uint64_t k = 1; k <= 6; ++k) {
    SCOPED_TRACE(k);
    // One tick before boundary k the previous pair must still stand, and on the boundary itself
    // the new one must appear. For k = 1 the anchor of 7 000 000 gives sample 0 at tick 23 383 999
    // and 16384 at tick 23 384 000.
    host.set(anchor + k * kWholePeriodTicks - 1);
    Pair p = read(clock);
    EXPECT_EQ(p.sample, double((k - 1) * kZeroStampPeriod));
    EXPECT_EQ(p.host, anchor + (k - 1) * kWholePeriodTicks);
    host.set(anchor + k * kWholePeriodTicks);
    p = read(clock);
    EXPECT_EQ(p.sample, double(k * kZeroStampPeriod));
    EXPECT_EQ(p.host, anchor + k * kWholePeriodTicks);
    EXPECT_EQ(p.seed, 0u);
  }
}

TEST(ZeroTimestampClock, LongGapCountsEveryMissedPeriod) {
  FakeHostClock host(kWholeTicksPerSecond, 0);
  ZeroTimestampClock clock(host, 48000, kZeroStampPeriod, kUpdateFrames);
  read(clock);
  // Ten and a half periods pass without a read. The next get() must count all ten at once and
  // place the pair at the start of the current period, tick 163 840 000.
  host.advance(10 * kWholePeriodTicks + kWholePeriodTicks / 2);
  const Pair p = read(clock);
  EXPECT_EQ(p.sample, 10.0 * kZeroStampPeriod);
  EXPECT_EQ(p.host, 10 * kWholePeriodTicks);
}

TEST(ZeroTimestampClock, SuccessivePairsMatchTheNominalRate) {
  const uint32_t rates[] = {44100, 48000, 88200, 96000};
  for (uint32_t rate : rates) {
    SCOPED_TRACE(rate);
    FakeHostClock host(1e9, 123'456'789);
    ZeroTimestampClock clock(host, rate, kZeroStampPeriod, kUpdateFrames);
    const double period_ticks = 1e9 / rate * kZeroStampPeriod;
    const Pair first = read(clock);
    Pair last = first;
    int changes = 0;
    for (int i = 0; i < 150; ++i) {
      // Reading about three times per period makes most reads repeat the last pair, and those are
      // skipped below. The step is truncated to whole ticks, so 150 of them fall just short of 50
      // periods.
      host.advance(uint64_t(period_ticks / 3.0));
      const Pair p = read(clock);
      if (p.sample == last.sample) continue;
      ++changes;
      EXPECT_EQ(p.sample - last.sample, double(kZeroStampPeriod));
      // Host times are whole ticks while the period may have a fraction, so two neighbouring pairs
      // can differ from it by up to a tick.
      EXPECT_NEAR(double(p.host - last.host), period_ticks, 1.0);
      last = p;
    }
    // At 48 kHz the 150 steps cover 17 066 666 550 ticks, slightly less than 50 periods, so 49
    // changes are the fewest to expect.
    EXPECT_GE(changes, 49);
    const double measured = (last.sample - first.sample) / double(last.host - first.host) * 1e9;
    // Truncation must not add up from pair to pair. An error of one tick over the billions of
    // ticks measured here is far below this limit, but losing a fraction in every period would
    // exceed it at the rates whose period is not a whole number of ticks.
    EXPECT_NEAR(measured, double(rate), rate * 1e-8);
  }
}

TEST(ZeroTimestampClock, EachNullOutputIsSkipped) {
  FakeHostClock host(kWholeTicksPerSecond, 1000);
  ZeroTimestampClock clock(host, 48000, kZeroStampPeriod, kUpdateFrames);
  // A call with no outputs at all still succeeds, and the calls after it each ask for a single
  // value to show that the outputs do not depend on one another.
  EXPECT_TRUE(clock.get(nullptr, nullptr, nullptr));
  uint64_t h = 0;
  EXPECT_TRUE(clock.get(nullptr, &h, nullptr));
  EXPECT_EQ(h, 1000u);
  double s = -1.0;
  EXPECT_TRUE(clock.get(&s, nullptr, nullptr));
  EXPECT_EQ(s, 0.0);
  uint64_t seed = 999;
  EXPECT_TRUE(clock.get(nullptr, nullptr, &seed));
  EXPECT_EQ(seed, 0u);
}

// A frame duration that is zero, negative or not finite, or a period of zero, gives no timeline to
// report. get() must then return false and write nothing.
TEST(ZeroTimestampClock, UnusableFrameDurationLeavesOutputsUntouched) {
  struct Case {
    const char* name;
    double ticks_per_second;
    uint32_t period;
  };
  const Case cases[] = {
      {"zero ticks per second", 0.0, kZeroStampPeriod},
      {"negative ticks per second", -1e9, kZeroStampPeriod},
      {"nan ticks per second", std::numeric_limits<double>::quiet_NaN(), kZeroStampPeriod},
      {"infinite ticks per second", std::numeric_limits<double>::infinity(), kZeroStampPeriod},
      {"zero period", 1e9, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHostClock host(c.ticks_per_second, 1000);
    ZeroTimestampClock clock(host, 48000, c.period, kUpdateFrames);
    Pair p;
    EXPECT_FALSE(clock.get(&p.sample, &p.host, &p.seed));
    EXPECT_EQ(p.sample, -1.0);
    EXPECT_EQ(p.host, 0u);
    EXPECT_EQ(p.seed, 999u);
    // The failed call must not set an anchor either, or the clock would appear started without a
    // usable rate.
    EXPECT_FALSE(clock.state().anchored);
  }
}

TEST(ZeroTimestampClock, RebaseKeepsSampleTimeMovesAnchorToCurrentPeriodAndBumpsSeed) {
  FakeHostClock host(kWholeTicksPerSecond, 50'000);
  ZeroTimestampClock clock(host, 48000, kZeroStampPeriod, kUpdateFrames);
  read(clock);
  // Stops three and a half periods in, so the rebase happens in the middle of a period, where
  // moving the anchor to the current time would shift the pair.
  host.advance(3 * kWholePeriodTicks + kWholePeriodTicks / 2);
  const Pair counted = read(clock);
  ASSERT_EQ(counted.sample, 49152.0);
  ASSERT_EQ(counted.host, 50'000 + 3 * kWholePeriodTicks);

  clock.rebase();
  const auto s = clock.state();
  // The anchor moves to the start of the current period, 50 000 + 49 152 000 ticks, and not to the
  // present moment. The period count stays at 3, so the same pair is reported before and after and
  // only the seed changes.
  EXPECT_EQ(s.anchor, 50'000 + 3 * kWholePeriodTicks);
  EXPECT_EQ(s.offset, 0.0);
  EXPECT_EQ(s.periods, 3u);
  EXPECT_EQ(s.seed, 1u);
  const Pair after = read(clock);
  EXPECT_EQ(after.sample, 49152.0);
  EXPECT_EQ(after.host, counted.host);
  EXPECT_EQ(after.seed, 1u);

  // The next boundary is one period after the new anchor. Counting the three old periods from
  // there again would give a wrong sample time.
  host.set(counted.host + kWholePeriodTicks);
  EXPECT_EQ(read(clock).sample, 65536.0);
}

// With no earlier pair to keep, rebase() sets the anchor itself at tick 777 and still raises the
// seed.
TEST(ZeroTimestampClock, RebaseBeforeAnyGetAnchorsAtNow) {
  FakeHostClock host(kWholeTicksPerSecond, 777);
  ZeroTimestampClock clock(host, 48000, kZeroStampPeriod, kUpdateFrames);
  clock.rebase();
  const Pair p = read(clock);
  EXPECT_EQ(p.sample, 0.0);
  EXPECT_EQ(p.host, 777u);
  EXPECT_EQ(p.seed, 1u);
}

TEST(ZeroTimestampClock, RateZeroMeansFortyEightKilohertz) {
  FakeHostClock host(1e9, 0);
  ZeroTimestampClock zero(host, 0, kZeroStampPeriod, kUpdateFrames);
  EXPECT_DOUBLE_EQ(zero.ticks_per_frame(), 1e9 / 48000.0);
  ZeroTimestampClock other(host, 48000, kZeroStampPeriod, kUpdateFrames);
  // Both clocks go to 96 kHz first, so the following reset(0) has to return to 48 kHz and cannot
  // pass by simply keeping the present rate.
  zero.reset(96000);
  other.reset(96000);
  zero.reset(0);
  other.reset(48000);
  const auto a = zero.state();
  const auto b = other.state();
  EXPECT_EQ(a.nominal_ticks_per_frame, b.nominal_ticks_per_frame);
  EXPECT_EQ(a.ticks_per_frame, b.ticks_per_frame);
  EXPECT_EQ(a.filtered_ticks_per_frame, b.filtered_ticks_per_frame);
  EXPECT_EQ(a.seed, b.seed);
  EXPECT_EQ(a.periods, b.periods);
}

// An update size of zero falls back to the period, here 16384 frames.
TEST(ZeroTimestampClock, UpdateFramesZeroMeansOnePeriod) {
  FakeHostClock host(1e9, 0);
  ZeroTimestampClock clock(host, 48000, kZeroStampPeriod, 0);
  EXPECT_EQ(clock.update_frames(), kZeroStampPeriod);
  EXPECT_EQ(clock.period(), kZeroStampPeriod);
}

TEST(ZeroTimestampClock, ResetSetsNewRateClearsTheLoopAndContinuesTheTimelineWithNewSeed) {
  FakeHostClock host(kWholeTicksPerSecond, 0);
  ZeroTimestampClock clock(host, 48000, kZeroStampPeriod, kUpdateFrames);
  read(clock);
  // The first call is 150 ppm from nominal, beyond the threshold of 50, so it steps. The second is
  // only 10 ppm from the rate now in use, so it steers and leaves a non-zero integral for the
  // reset to clear.
  ASSERT_EQ(clock.discipline(true, 150000, 50), 0x101);
  ASSERT_EQ(clock.discipline(true, 140000, 50), 0x001);
  const auto before = clock.state();
  ASSERT_NE(before.integral, 0.0);
  // The disciplined clock runs fast, so its periods are slightly shorter than 16 384 000 ticks.
  // Two of them have passed at this point, and the reset that follows comes early in the third.
  host.set(before.anchor + 2 * kWholePeriodTicks + 5);
  const Pair counted = read(clock);

  clock.reset(96000);
  const auto s = clock.state();
  EXPECT_DOUBLE_EQ(s.nominal_ticks_per_frame, 500.0);
  EXPECT_EQ(s.ticks_per_frame, s.nominal_ticks_per_frame);
  EXPECT_EQ(s.filtered_ticks_per_frame, s.nominal_ticks_per_frame);
  EXPECT_EQ(s.integral, 0.0);
  EXPECT_FALSE(s.disciplined);
  // The reset clears the loop but keeps this field from before, unlike the other rate fields,
  // which all return to the new nominal value.
  EXPECT_EQ(s.last_ticks_per_frame, before.last_ticks_per_frame);
  EXPECT_EQ(s.seed, before.seed + 1);
  const Pair after = read(clock);
  // Changing the rate must not move the pair already reported. Only periods after it use the new
  // frame duration.
  EXPECT_EQ(after.sample, counted.sample);
  EXPECT_EQ(after.host, counted.host);
  // The new period is 16384 frames of 500 ticks.
  host.set(counted.host + 8'192'000);
  EXPECT_EQ(read(clock).sample, counted.sample + kZeroStampPeriod);
}

// Runs one discipline() call per case and checks its result, the seed and the loop state. The
// result is 0 for a refused call, 0x001 for an accepted one and 0x101 when it also steps. Offsets
// of 200 ppm or more either way are refused, as are values that are not finite.
TEST(ZeroTimestampClock, DisciplineCasesAcceptRejectStepOrSteer) {
  // Says where the rate must end up: exactly as before, on the target at once, or a small part of
  // the way to it.
  enum class Rate { kUnchanged, kTarget, kTowardTarget };
  struct Case {
    const char* name;
    bool already_disciplined;
    bool valid;
    double ppb;
    double threshold_ppm;
    uint16_t result;
    Rate rate;
    bool new_seed;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"not valid", false, false, 10, 50, 0, Rate::kUnchanged, false},
      {"250 ppm", false, true, 250000, 50, 0, Rate::kUnchanged, false},
      {"exactly 200 ppm fast", false, true, 200000, 50, 0, Rate::kUnchanged, false},
      {"exactly 200 ppm slow", false, true, -200000, 50, 0, Rate::kUnchanged, false},
      {"nan", false, true, nan, 50, 0, Rate::kUnchanged, false},
      {"infinite", false, true, inf, 50, 0, Rate::kUnchanged, false},
      {"not valid once disciplined", true, false, 10000, 50, 0, Rate::kUnchanged, false},
      {"300 ppm once disciplined", true, true, -300000, 50, 0, Rate::kUnchanged, false},
      {"first call beyond threshold steps", false, true, 150000, 50, 0x101, Rate::kTarget, true},
      {"first call within threshold sets", false, true, 10000, 50, 0x001, Rate::kTarget, false},
      {"first call just under 200 ppm slow", false, true, -199000, 50, 0x101, Rate::kTarget, true},
      {"disciplined beyond threshold steps", true, true, 100000, 50, 0x101, Rate::kTarget, true},
      {"disciplined within threshold steers", true, true, 10000, 50, 0x001, Rate::kTowardTarget, false},
      {"disciplined within threshold steers slow", true, true, -10000, 50, 0x001, Rate::kTowardTarget, false},
      {"wide threshold steers", true, true, 150000, 1000, 0x001, Rate::kTowardTarget, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHostClock host(1e9, 1'000'000);
    ZeroTimestampClock clock(host, 48000, kZeroStampPeriod, kUpdateFrames);
    read(clock);
    if (c.already_disciplined) {
      // An offset of zero puts the loop in the disciplined state at the nominal rate, so the call
      // under test is no longer the first and its distance is still measured from nominal.
      ASSERT_EQ(clock.discipline(true, 0, 50), 0x001);
    }
    const auto before = clock.state();
    // A positive offset means a faster device clock and so fewer ticks per frame: 150 000 ppb
    // turns 20833.33 into about 20830.21.
    const double target = before.nominal_ticks_per_frame / (1.0 + c.ppb * 1e-9);

    EXPECT_EQ(clock.discipline(c.valid, c.ppb, c.threshold_ppm), c.result);
    const auto after = clock.state();
    EXPECT_EQ(after.seed, before.seed + (c.new_seed ? 1 : 0));
    EXPECT_EQ(after.periods, before.periods);
    EXPECT_EQ(after.nominal_ticks_per_frame, before.nominal_ticks_per_frame);
    switch (c.rate) {
      case Rate::kUnchanged:
        // A refused call must leave the whole loop as it was, not just the rate, since a changed
        // integral or filter value would affect the next accepted call.
        EXPECT_EQ(after.ticks_per_frame, before.ticks_per_frame);
        EXPECT_EQ(after.filtered_ticks_per_frame, before.filtered_ticks_per_frame);
        EXPECT_EQ(after.integral, before.integral);
        EXPECT_EQ(after.last_ticks_per_frame, before.last_ticks_per_frame);
        EXPECT_EQ(after.disciplined, before.disciplined);
        break;
      case Rate::kTarget:
        EXPECT_DOUBLE_EQ(after.ticks_per_frame, target);
        EXPECT_EQ(after.filtered_ticks_per_frame, after.ticks_per_frame);
        // Setting the rate directly leaves no error to work off, so the integral starts from zero.
        EXPECT_EQ(after.integral, 0.0);
        EXPECT_EQ(after.last_ticks_per_frame, after.ticks_per_frame);
        EXPECT_TRUE(after.disciplined);
        break;
      case Rate::kTowardTarget: {
        const double moved = after.ticks_per_frame - before.ticks_per_frame;
        const double gap = target - before.ticks_per_frame;
        // The ratio is the share of the gap closed by one call. It is positive whichever way the
        // rate has to move, and with these settings it is about 0.024, so a steer is clearly told
        // apart from a jump.
        EXPECT_GT(moved / gap, 0.0);
        EXPECT_LT(moved / gap, 0.1);
        EXPECT_EQ(after.filtered_ticks_per_frame, after.ticks_per_frame);
        EXPECT_EQ(after.last_ticks_per_frame, after.ticks_per_frame);
        EXPECT_TRUE(after.disciplined);
        break;
      }
    }
  }
}

// Recomputes one steering step by hand. The first call only sets the loop to nominal, so the
// second starts with a zero integral and a known error.
TEST(ZeroTimestampClock, ControlStepUsesTheSecondOrderLoopGain) {
  FakeHostClock host(1e9, 0);
  ZeroTimestampClock clock(host, 48000, kZeroStampPeriod, kUpdateFrames);
  ASSERT_EQ(clock.discipline(true, 0, 50), 0x001);
  const double nominal = 1e9 / 48000.0;
  const double target = nominal / (1.0 + 10000 * 1e-9);
  // The gain grows with the time between updates: 1024 frames last 0.02133 s, which gives g of
  // about 0.01676.
  const double g = 1024.0 * nominal / 1e9 * 0.7853981633974483;
  const double e = target - nominal;
  const double integral = g * g * e;
  // The error is about -0.2083 ticks per frame, of which the proportional part applies about
  // -0.0049 and the integral about -0.00006. The rate therefore moves to roughly 20833.3283.
  const double expected = nominal + 1.4142135623730951 * g * e + integral;
  ASSERT_EQ(clock.discipline(true, 10000, 50), 0x001);
  const auto s = clock.state();
  EXPECT_DOUBLE_EQ(s.integral, integral);
  EXPECT_DOUBLE_EQ(s.ticks_per_frame, expected);
}

TEST(ZeroTimestampClock, ControlLoopSettlesOnTheTargetWithoutANewSeed) {
  FakeHostClock host(1e9, 0);
  ZeroTimestampClock clock(host, 48000, kZeroStampPeriod, kUpdateFrames);
  read(clock);
  ASSERT_EQ(clock.discipline(true, 0, 50), 0x001);
  const uint64_t seed = clock.seed();
  const double target = 1e9 / 48000.0 / (1.0 + 10000 * 1e-9);
  // 10 ppm is inside the threshold of 50, so each call steers and none steps. Any other result
  // stops the test at once.
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(clock.discipline(true, 10000, 50), 0x001);
  EXPECT_NEAR(clock.ticks_per_frame() / target - 1.0, 0.0, 1e-12);
  EXPECT_EQ(clock.seed(), seed);
}

TEST(ZeroTimestampClock, LoopSettlesOnATenPpmOffsetWithDecayingSwings) {
  FakeHostClock host(1e9, 0);
  ZeroTimestampClock clock(host, 48000, kZeroStampPeriod, kUpdateFrames);
  read(clock);
  ASSERT_EQ(clock.discipline(true, 0, 50), 0x001);
  const double target = 1e9 / 48000.0 / (1.0 + 10000 * 1e-9);
  const double start_error = clock.ticks_per_frame() - target;
  // The peak error of each swing around the target, in order.
  std::vector<double> swings{std::fabs(start_error)};
  double previous = start_error;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(clock.discipline(true, 10000, 50), 0x001);
    const double error = clock.ticks_per_frame() - target;
    // A change of sign means the rate has crossed the target, so a new swing begins; otherwise the
    // current swing keeps its largest error. Errors of 0.20, 0.01, -0.03 and -0.01 would give
    // swings of 0.20 and 0.03.
    if ((error > 0) != (previous > 0))
      swings.push_back(std::fabs(error));
    else
      swings.back() = std::max(swings.back(), std::fabs(error));
    previous = error;
  }
  // The loop is a damped second-order one: its first overshoot is a fifth of the step at most and
  // every later swing is far smaller than the one before, so it never rings or grows.
  ASSERT_GE(swings.size(), 2u);
  EXPECT_LT(swings[1], 0.25 * swings[0]);
  // (Below a millionth of the step the error is rounding noise of the doubles.)
  for (size_t k = 2; k < swings.size() && swings[k - 1] > 1e-6 * swings[0]; ++k)
    EXPECT_LT(swings[k], 0.25 * swings[k - 1]) << "swing " << k;
  EXPECT_NEAR(clock.ticks_per_frame() / target - 1.0, 0.0, 1e-12);
}

// Mixes reads with every operation that can redraw the timeline and requires that no reported host
// time is earlier than the one before it.
TEST(ZeroTimestampClock, HostTimeNeverGoesBackwardsAcrossRebasesResetsAndSteps) {
  FakeHostClock host(48e6, 5'000'000);
  ZeroTimestampClock clock(host, 48000, kZeroStampPeriod, kUpdateFrames);
  uint64_t last_host = 0;
  for (int i = 0; i < 400; ++i) {
    // Steps of 1 to 3 million ticks are well below a period at any rate used here, so the
    // operations fall at varying points within a period and not only on its boundaries.
    host.advance(1'000'000 + uint64_t(i % 7) * 333'333);
    switch (i % 9) {
      case 2: clock.rebase(); break;
      case 4: clock.reset(i % 2 ? 96000 : 44100); break;
      // The reset two rounds earlier cleared the loop, so this is a first call beyond the
      // threshold and steps. The 2 ppm call in case 8 is then 118 or 82 ppm away and steps as
      // well.
      case 6: clock.discipline(true, (i % 4 ? 120000.0 : -80000.0), 50); break;
      case 8: clock.discipline(true, 2000.0, 50); break;
      default: break;
    }
    const Pair p = read(clock);
    ASSERT_GE(p.host, last_host) << "step " << i;
    last_host = p.host;
  }
}

// A reader can take an unchanged seed to mean the same timeline. Rebases, resets and steps each
// add one, while passing periods, steering and refused calls add nothing.
TEST(ZeroTimestampClock, SeedStartsAtZeroAndGrowsOnlyWhenTheTimelineIsRedrawn) {
  FakeHostClock host(kWholeTicksPerSecond, 0);
  ZeroTimestampClock clock(host, 48000, kZeroStampPeriod, kUpdateFrames);
  EXPECT_EQ(clock.seed(), 0u);
  read(clock);
  host.advance(5 * kWholePeriodTicks);
  EXPECT_EQ(read(clock).seed, 0u);  // periods passing keep the seed
  clock.rebase();
  EXPECT_EQ(clock.seed(), 1u);
  clock.reset(44100);
  EXPECT_EQ(clock.seed(), 2u);
  clock.discipline(true, 150000, 50);  // first call, steps
  EXPECT_EQ(clock.seed(), 3u);
  clock.discipline(true, 140000, 50);  // steers
  clock.discipline(true, 250000, 50);  // rejected
  clock.discipline(false, 0, 50);      // not valid
  EXPECT_EQ(clock.seed(), 3u);
  clock.discipline(true, 0, 50);  // 150 ppm away: steps
  EXPECT_EQ(read(clock).seed, 4u);
}

TEST(ZeroTimestampClock, NoOperationAllocates) {
  FakeHostClock host(1e9, 0);
  ZeroTimestampClock clock(host, 48000, kZeroStampPeriod, kUpdateFrames);
  // Created after the clocks, so that building them stays out of the measured section.
  kel::test::AllocationCounter counter;
  double s = 0;
  uint64_t h = 0, seed = 0;
  for (int i = 0; i < 100; ++i) {
    host.advance(50'000'000);
    clock.get(&s, &h, &seed);
    // The two offsets lie 149 ppm apart, so after the first round each of these calls steps. The
    // 300 ppm call after it takes the refusing path.
    clock.discipline(true, i % 2 ? 150000 : 1000, 50);
    clock.discipline(true, 300000, 50);
  }
  clock.rebase();
  clock.reset(96000);
  (void)clock.state();
  EXPECT_EQ(counter.count(), 0u);
}

// discipline() reads the loop state, works out a new rate and stores it. If a reset came in
// between and the store still went through, the old rate would replace the new one, and this test
// looks for exactly that.
TEST(ZeroTimestampClockConcurrent, ResetIsNeverUndoneByADisciplineRunningAtTheSameTime) {
  FakeHostClock host(1e9, 1'000'000);
  ZeroTimestampClock clock(host, 48000, kZeroStampPeriod, kUpdateFrames);
  // 100 ppm: the first call after each reset steps to nominal / ratio, later calls hold it there.
  constexpr double kPpb = 100000;
  // The factor by which the disciplined rate differs from nominal: at 48 kHz, 20833.33 becomes
  // 20831.25 ticks per frame.
  const double ratio = 1.0 + kPpb * 1e-9;
  std::atomic<bool> stop{false};
  // Steps happen only on the first call after a reset: they count real interleavings.
  std::atomic<uint64_t> steps{0};
  std::thread disciplining([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (clock.discipline(true, kPpb, 50) & ZeroTimestampClock::kStepped) {
        steps.fetch_add(1, std::memory_order_relaxed);
      }
      host.advance(1000);
    }
  });

  const uint32_t rates[] = {48000, 96000, 44100, 88200};
  int lost = 0;
  uint64_t last_seed = clock.seed();
  // Reset until the other thread has stepped after many of the resets, within a bounded time. A
  // loaded machine interleaves the two threads far less often: the bound is generous and the test
  // asks only for enough interleavings to have been exercised.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  uint64_t resets = 0;
  while ((resets < 20000 || steps.load(std::memory_order_relaxed) < 5000) &&
         std::chrono::steady_clock::now() < deadline) {
    // Neighbouring rates in the cycle always differ, so a rate left over from the previous reset
    // cannot pass for the new one.
    const uint32_t rate = rates[resets++ % 4];
    clock.reset(rate);
    // Only the new nominal rate, or a discipline call made against it after the reset, may show.
    const auto s = clock.state();
    const double nominal = 1e9 / rate;
    const bool untouched = s.ticks_per_frame == nominal && !s.disciplined;
    // A step made after the reset lands on the new nominal rate divided by the ratio. The
    // tolerance only covers rounding, as a result based on another rate in the list would be off
    // by several percent or more.
    const bool disciplined_after =
        s.disciplined && std::fabs(s.ticks_per_frame / (nominal / ratio) - 1.0) < 1e-12;
    if (s.nominal_ticks_per_frame != nominal || !(untouched || disciplined_after)) ++lost;
    // Every reset raises the seed, and a step by the other thread may raise it further, so it must
    // grow but not by a fixed amount. This is an EXPECT because an ASSERT would leave the function
    // with the thread still joinable, which ends the process.
    EXPECT_GT(s.seed, last_seed);
    last_seed = s.seed;
  }
  // The flag has to be set before join(), since the other thread runs until it sees it.
  stop.store(true);
  disciplining.join();
  EXPECT_EQ(lost, 0);
  // Far fewer than the 5000 the loop aims for, because the deadline may end it early. It still
  // rules out a run in which the threads hardly met.
  EXPECT_GE(steps.load(), 200u);
}

}  // namespace
