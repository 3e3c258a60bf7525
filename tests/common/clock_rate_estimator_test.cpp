#include "common/audio/clock_rate_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "tests/support/alloc_counter.h"

namespace {

using kel::driver::ClockRateEstimator;
using kel::driver::RateSummary;
using kel::driver::RegressionSums;

// Remote time of a stream of 32-frame packets at 48 kHz: one second plus the frames sent so far.
uint64_t remote_ns(uint64_t frames_total, uint32_t rate = 48000) {
  return (frames_total / rate) * 1'000'000'000ull + 1'000'000'000ull + (frames_total % rate) * 1'000'000'000ull / rate;
}

// Feeds packets whose remote clock runs ppm fast against the host, with arrival jitter uniform in
// +-jitter_ns (a fixed pseudo-random sequence).
struct Feed {
  double ppm = 0.0;
  int64_t jitter_ns = 0;
  uint64_t frames = 0;
  uint64_t local0 = 5'000'000'000'000ull;
  uint32_t lcg = 12345;

  void run(ClockRateEstimator& e, uint64_t packets) {
    for (uint64_t i = 0; i < packets; ++i) {
      const uint64_t r = remote_ns(frames);
      const double elapsed = double(r - remote_ns(0)) / (1.0 + ppm * 1e-6);
      lcg = lcg * 1664525u + 1013904223u;
      const int64_t j = jitter_ns ? int64_t(lcg >> 8) % (2 * jitter_ns + 1) - jitter_ns : 0;
      e.add_point(r, uint64_t(int64_t(local0 + uint64_t(std::llround(elapsed))) + j));
      frames += 32;
    }
  }
};

// Points for n completed windows after the anchor: 1000 for each of the first three, 8000 later.
uint64_t points_for(uint32_t n) { return 1 + (n <= 3 ? 1000ull * n : 3000ull + 8000ull * (n - 3)); }

// Packets of 32 frames at 48 kHz from a box whose clock runs ppm fast, arriving with
// gaussian-like jitter: the sum of four uniform draws in +-jitter_ns / 4 (so within +-jitter_ns,
// standard deviation jitter_ns / (2 sqrt(3))), from a fixed seed.
struct JitteredFeed {
  double ppm = 0.0;
  int64_t jitter_ns = 200'000;
  uint64_t frames = 0;
  uint64_t local_start = 7'000'000'000'000ull;
  uint64_t state;

  explicit JitteredFeed(uint64_t seed) : state(seed) {}

  double uniform() {  // [-1, 1)
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return double(state >> 11) * (2.0 / 9007199254740992.0) - 1.0;
  }
  int64_t jitter() {
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) sum += uniform();
    return int64_t(std::llround(sum * double(jitter_ns) / 4.0));
  }
  // The next packet's (remote, local) pair.
  std::pair<uint64_t, uint64_t> next() {
    const uint64_t r = remote_ns(frames);
    const double elapsed = double(r - remote_ns(0)) / (1.0 + ppm * 1e-6);
    frames += 32;
    return {r, uint64_t(int64_t(local_start + uint64_t(std::llround(elapsed))) + jitter())};
  }
  void run(ClockRateEstimator& e, uint64_t packets) {
    for (uint64_t i = 0; i < packets; ++i) {
      const auto [r, l] = next();
      e.add_point(r, l);
    }
  }
};

// What a consumer of the estimate applies: the median when usable, else no correction.
double gated_ppb(const RateSummary& s) { return s.usable ? s.median_ppb : 0.0; }

TEST(ClockRateEstimator, ConvergesWithinFivePpmUnderTwoHundredMicrosecondJitter) {
  struct Case {
    double ppm;
    bool usable;
  };
  // 250 ppm is measured as well as the others but lies beyond the 200 ppm a summary may report.
  const Case cases[] = {{0.0, false}, {100.0, true}, {-100.0, true}, {250.0, false}};
  for (const Case& c : cases) {
    for (uint64_t seed : {1ull, 2ull, 3ull}) {
      ClockRateEstimator e;
      JitteredFeed f(seed);
      f.ppm = c.ppm;
      f.run(e, points_for(11));  // three short windows, then eight long ones
      ASSERT_EQ(e.estimate_count(), 8u) << c.ppm;
      for (uint32_t i = 0; i < 8; ++i) EXPECT_TRUE(e.mature(i)) << c.ppm;
      const RateSummary s = e.summary();
      EXPECT_NEAR(s.median_ppb, c.ppm * 1000.0, 5'000.0) << c.ppm << " seed " << seed;
      EXPECT_LT(s.spread_ppb, 5'000.0) << c.ppm << " seed " << seed;
      if (c.ppm != 0.0) {
        EXPECT_EQ(s.usable, c.usable) << c.ppm << " seed " << seed;
      } else {
        // Whether or not the noise lets the summary call 0 ppm usable, what gets applied is near 0.
        EXPECT_NEAR(gated_ppb(s), 0.0, 5'000.0) << "seed " << seed;
      }
      // The residual spread of the last window is the jitter's.
      EXPECT_NEAR(e.jitter_ns(), 200'000.0 / (2.0 * std::sqrt(3.0)), 5'000.0) << c.ppm;
    }
  }
}

// 16-frame packets at 48 kHz (3000 points a second) from a box whose sender a loaded machine holds
// off now and then: about twice a second it stops for up to hold_ms and then sends what it owes at
// once, so those arrivals come late (never early) by up to hold_ms, on top of a small jitter.
struct HeldOffFeed {
  double ppm = 0.0;
  double hold_ms = 0.0;
  uint64_t frames = 0;
  uint64_t state;
  double held_until_s = 0.0;

  explicit HeldOffFeed(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  double unit() {  // [0, 1)
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return double(state >> 11) / 9007199254740992.0;
  }
  std::pair<uint64_t, uint64_t> next() {
    const uint64_t r = remote_ns(frames, 48000);
    const double remote_s = double(r - remote_ns(0)) * 1e-9;
    frames += 16;
    if (hold_ms > 0.0 && remote_s > held_until_s && unit() < 2.0 / 3000.0)
      held_until_s = remote_s + unit() * hold_ms * 1e-3;
    double delay_s = unit() * 30e-6;
    if (remote_s < held_until_s) delay_s += held_until_s - remote_s;
    const double local_s = remote_s / (1.0 + ppm * 1e-6) + delay_s;
    return {r, 9'000'000'000'000ull + uint64_t(std::llround(local_s * 1e9))};
  }
};

TEST(ClockRateEstimator, AUsableEstimateIsRightAlsoWhenTheSenderIsHeldOff) {
  struct Case {
    double hold_ms;
    bool must_become_usable;
  };
  // A quiet sender, hold-offs of up to 5 ms and of up to 20 ms: a usable estimate lies within 5 ppm
  // whenever it is usable; a quiet run becomes usable within 8 s.
  const Case cases[] = {{0.0, true}, {5.0, false}, {20.0, false}};
  for (const Case& c : cases) {
    for (double ppm : {-190.0, -100.0, 100.0, 190.0}) {
      for (uint64_t seed = 1; seed <= 6; ++seed) {
        ClockRateEstimator e;
        HeldOffFeed f(seed);
        f.ppm = ppm;
        f.hold_ms = c.hold_ms;
        double first_usable_s = -1.0, worst_ppm = 0.0;
        for (int i = 0; i < 3000 * 30; ++i) {
          const auto [r, l] = f.next();
          e.add_point(r, l);
          const RateSummary s = e.summary();
          if (!s.usable) continue;
          if (first_usable_s < 0.0) first_usable_s = i / 3000.0;
          worst_ppm = std::max(worst_ppm, std::fabs(s.median_ppb / 1000.0 - ppm));
        }
        const std::string where = std::to_string(ppm) + " ppm, hold-offs up to " + std::to_string(c.hold_ms) +
                                  " ms, seed " + std::to_string(seed);
        EXPECT_LE(worst_ppm, 5.0) << where;
        if (c.must_become_usable) {
          EXPECT_GE(first_usable_s, 0.0) << where;
          EXPECT_LT(first_usable_s, 8.0) << where;
        }
      }
    }
  }
}

TEST(ClockRateEstimator, PureNoiseIsNeverUsable) {
  struct Case {
    const char* what;
    int64_t jitter_ns;
    bool unrelated;  // arrival times that have nothing to do with the remote clock
  };
  const Case cases[] = {
      {"arrivals jittered by +-400 ms", 400'000'000, false},
      {"arrivals unrelated to the remote clock", 0, true},
  };
  for (const Case& c : cases) {
    ClockRateEstimator e;
    JitteredFeed f(99);
    f.jitter_ns = c.jitter_ns;
    uint64_t local = 9'000'000'000'000ull;
    uint32_t stored = 0;
    for (uint64_t i = 0; i < points_for(11); ++i) {
      auto [r, l] = f.next();
      if (c.unrelated) {
        local += uint64_t(std::llround((f.uniform() + 1.0) * 666'667.0));  // random gaps, mean 0.67 ms
        l = local + uint64_t(std::llround((f.uniform() + 1.0) * 500'000'000.0));
      }
      e.add_point(r, l);
      if (e.window_points() == 0) {
        EXPECT_FALSE(e.summary().usable) << c.what << " at point " << i;
        RateSummary m;
        if (e.mature_summary(m)) {
          EXPECT_FALSE(m.usable) << c.what << " at point " << i;
        }
        stored = e.estimate_count();
      }
    }
    EXPECT_FALSE(e.summary().usable) << c.what;
    EXPECT_GE(stored, 4u) << c.what;  // the noise did yield ratios: the summary had something to judge
  }
}

TEST(ClockRateEstimator, RestartAfterAGapForgetsTheOldRateAndConvergesOnTheNewOne) {
  // A box at +100 ppm until the stream stops; after the gap its frame count starts again (remote
  // time back at one second) and its clock now runs 50 ppm slow.
  ClockRateEstimator e;
  e.set_min_span(4'000'000'000, 600'000'000);
  JitteredFeed f(7);
  f.ppm = 100.0;
  f.run(e, points_for(7));
  ASSERT_TRUE(e.summary().usable);
  EXPECT_NEAR(e.summary().median_ppb, 100'000.0, 5'000.0);

  const auto [last_remote, last_local] = f.next();
  (void)last_remote;
  JitteredFeed after(8);
  after.ppm = -50.0;
  after.local_start = last_local + 300'000'000;  // 300 ms without audio
  const auto [r0, l0] = after.next();
  e.add_point(r0, l0);
  EXPECT_EQ(e.estimate_count(), 0u);
  EXPECT_EQ(e.point_count(), 0u);
  EXPECT_EQ(e.anchor_remote_ns(), r0);
  EXPECT_EQ(e.anchor_local_ns(), l0);
  EXPECT_FALSE(e.summary().usable);

  after.run(e, points_for(3) - 1);
  EXPECT_EQ(e.estimate_count(), 3u);
  EXPECT_FALSE(e.summary().usable);  // three ratios are never enough
  after.run(e, 8000);
  ASSERT_EQ(e.estimate_count(), 4u);
  after.run(e, 4 * 8000);
  ASSERT_EQ(e.estimate_count(), 8u);
  const RateSummary s = e.summary();
  EXPECT_TRUE(s.usable);
  EXPECT_NEAR(s.median_ppb, -50'000.0, 5'000.0);
  RateSummary m;
  ASSERT_TRUE(e.mature_summary(m));
  EXPECT_TRUE(m.usable);
  EXPECT_NEAR(m.median_ppb, -50'000.0, 5'000.0);
}

TEST(ClockRateEstimator, OwnerRestartDropsTheRunButKeepsTheMinimumSpans) {
  ClockRateEstimator e;
  e.set_min_span(4'000'000'000, 1'250'000'000);
  JitteredFeed f(11);
  f.ppm = 100.0;
  f.run(e, points_for(4) + 2000);
  ASSERT_GE(e.estimate_count(), 2u);
  e.restart();  // what the stagebox tracker does after an arrival gap of more than 250 ms
  EXPECT_FALSE(e.initialized());
  EXPECT_EQ(e.estimate_count(), 0u);
  EXPECT_EQ(e.point_count(), 0u);
  EXPECT_EQ(e.last_estimate_remote_ns(), 0u);
  // The next point anchors a new run even though its remote time is later than everything before.
  f.frames += 48000 * 2;
  const auto [r, l] = f.next();
  e.add_point(r, l);
  EXPECT_TRUE(e.initialized());
  EXPECT_EQ(e.anchor_remote_ns(), r);
  // The first window still waits for its 1.25 s of remote time: 1000 points (0.67 s) are not enough.
  f.run(e, 1000);
  EXPECT_EQ(e.estimate_count(), 0u);
  f.run(e, 900);  // 1.27 s
  EXPECT_EQ(e.estimate_count(), 1u);
}

TEST(ClockRateEstimator, NominalRateGivesZeroPpbUsableOnceFourRatiosExist) {
  ClockRateEstimator e;
  Feed f;
  f.run(e, points_for(3));
  EXPECT_EQ(e.estimate_count(), 3u);
  EXPECT_FALSE(e.summary().usable);
  f.run(e, 8000);
  ASSERT_EQ(e.estimate_count(), 4u);
  const RateSummary s = e.summary();
  EXPECT_NEAR(s.median_ppb, 0.0, 1.0);
  EXPECT_LT(s.spread_ppb, 1.0);
  EXPECT_TRUE(s.usable);
  EXPECT_EQ(e.point_count(), points_for(4) - 1);
}

TEST(ClockRateEstimator, HundredPpmFastBoxIsMeasuredWithinTolerance) {
  ClockRateEstimator e;
  Feed f;
  f.ppm = 100.0;
  f.jitter_ns = 20'000;
  f.run(e, points_for(4));
  ASSERT_EQ(e.estimate_count(), 4u);
  const RateSummary s = e.summary();
  EXPECT_NEAR(s.median_ppb, 100'000.0, 5'000.0);
  EXPECT_LT(s.spread_ppb, 50'000.0);
  EXPECT_TRUE(s.usable);
  // Uniform jitter of +-20 us has a standard deviation of 20/sqrt(3) us.
  EXPECT_NEAR(e.jitter_ns(), 20'000.0 / std::sqrt(3.0), 1'500.0);
}

TEST(ClockRateEstimator, SlowBoxGivesNegativePpb) {
  ClockRateEstimator e;
  Feed f;
  f.ppm = -37.0;
  f.run(e, points_for(4));
  EXPECT_NEAR(e.summary().median_ppb, -37'000.0, 50.0);
}

TEST(ClockRateEstimator, RatiosAfterTheFirstThreeAreMatureAndOnlyEightAreKept) {
  ClockRateEstimator e;
  Feed f;
  f.ppm = 10.0;
  f.run(e, points_for(7));
  ASSERT_EQ(e.estimate_count(), 7u);
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(e.mature(i), i >= 3) << i;
  RateSummary m;
  ASSERT_TRUE(e.mature_summary(m));
  EXPECT_TRUE(m.usable);
  EXPECT_NEAR(m.median_ppb, 10'000.0, 50.0);
  f.run(e, 2 * 8000);
  EXPECT_EQ(e.estimate_count(), 8u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(e.mature(i), i >= 2) << i;  // the oldest was dropped
}

TEST(ClockRateEstimator, MatureSummaryNeedsTwoMatureRatios) {
  ClockRateEstimator e;
  Feed f;
  f.run(e, points_for(4));
  RateSummary m{1, 2, true};
  EXPECT_FALSE(e.mature_summary(m));
  EXPECT_EQ(m.median_ppb, 1.0);
}

TEST(ClockRateEstimator, SlopesOutsideHalfToDoubleAreNotStored) {
  ClockRateEstimator e;
  for (uint64_t i = 0; i <= 1000; ++i) e.add_point(1'000'000'000 + i * 1'000'000, 1'000'000'000 + i * 3'000'000);
  EXPECT_EQ(e.estimate_count(), 0u);
  EXPECT_EQ(e.window_points(), 0u);  // the window was used up all the same
  EXPECT_EQ(e.last_estimate_remote_ns(), 1'000'000'000u + 1000u * 1'000'000u);
}

TEST(ClockRateEstimator, BadPointsAreIgnoredOrStartANewRun) {
  struct Case {
    const char* what;
    uint64_t remote, local;
    bool restarts;
    bool counted;
  };
  // The run is anchored at (10 s, 20 s) and has one ratio whose window ended at remote 10.666 s.
  const Case cases[] = {
      {"remote zero", 0, 30'000'000'000, false, false},
      {"remote at the anchor", 10'000'000'000, 30'000'000'000, true, false},  // before the last estimate
      {"remote before the anchor", 9'000'000'000, 30'000'000'000, true, false},
      {"local before the anchor", 11'000'000'000, 19'000'000'000, true, false},
      {"remote before the last estimate", 10'500'000'000, 30'000'000'000, true, false},
      {"local at the anchor", 11'000'000'000, 20'000'000'000, false, false},
      {"good point", 11'000'000'000, 21'000'000'000, false, true},
  };
  for (const auto& c : cases) {
    ClockRateEstimator e;
    e.add_point(10'000'000'000, 20'000'000'000);
    for (uint64_t i = 1; i <= 1000; ++i) e.add_point(10'000'000'000 + i * 666'667, 20'000'000'000 + i * 666'667);
    ASSERT_EQ(e.estimate_count(), 1u);
    const uint64_t points = e.point_count();
    e.add_point(c.remote, c.local);
    if (c.restarts) {
      EXPECT_EQ(e.estimate_count(), 0u) << c.what;
      EXPECT_EQ(e.point_count(), 0u) << c.what;
      EXPECT_EQ(e.anchor_remote_ns(), c.remote) << c.what;
      EXPECT_EQ(e.anchor_local_ns(), c.local) << c.what;
      EXPECT_EQ(e.last_estimate_remote_ns(), c.remote) << c.what;
    } else {
      EXPECT_EQ(e.estimate_count(), 1u) << c.what;
      EXPECT_EQ(e.point_count(), points + (c.counted ? 1 : 0)) << c.what;
      EXPECT_EQ(e.anchor_remote_ns(), 10'000'000'000u) << c.what;
    }
  }
}

TEST(ClockRateEstimator, WindowsWaitForTheirMinimumSpan) {
  ClockRateEstimator e;
  e.set_min_span(5'000'000'000, 2'000'000'000);
  Feed f;
  f.run(e, 1 + 1000);  // 0.667 s of remote time: not enough
  EXPECT_EQ(e.estimate_count(), 0u);
  EXPECT_EQ(e.window_points(), 1000u);
  f.run(e, 2000);  // 2.0 s reached at point 3000
  EXPECT_EQ(e.estimate_count(), 1u);
  e.restart();
  EXPECT_FALSE(e.initialized());
  EXPECT_EQ(e.estimate_count(), 0u);
  e.reset();
  f.run(e, 1 + 1000);
  EXPECT_EQ(e.estimate_count(), 1u);  // reset dropped the spans too
}

TEST(ClockRateEstimator, MedianAndSpreadByHand) {
  auto ratio = [](double ppb) { return 1.0 / (1.0 + ppb * 1e-9); };
  struct Case {
    double ppb[8];
    uint32_t n;
    double median, spread;
    bool usable;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 4, 0, 0, true},
      {{0, 0, 0}, 3, 0, 0, false},                                   // three are never enough
      {{0, 100, 200, 1000}, 4, 150, 148.26, true},                   // near 0, slopes within 3 ppm
      {{1000, 1100, 900, 1000, 1000}, 5, 1000, 0, true},             // odd count, MAD 0
      {{250000, 250000, 250000, 250000}, 4, 250000, 0, false},       // beyond 200,000 ppb
      {{-50, -60, -40, -55}, 4, -52.5, 7.413, true},               // small and tight
      {{100000, 90000, 110000, 100000, 105000, 95000}, 6, 100000, 7413, false},  // 7 ppm apart
      {{100000, 99000, 101000, 100000, 102000}, 5, 100000, 1482.6, true},       // within 3 ppm
  };
  for (const auto& c : cases) {
    double r[8];
    for (uint32_t i = 0; i < c.n; ++i) r[i] = ratio(c.ppb[i]);
    const RateSummary s = ClockRateEstimator::median_ppb(r, c.n);
    EXPECT_NEAR(s.median_ppb, c.median, 1e-3 * std::max(1.0, std::fabs(c.median))) << c.ppb[0];
    EXPECT_NEAR(s.spread_ppb, c.spread, 1e-2 * std::max(1.0, c.spread)) << c.ppb[0];
    EXPECT_EQ(s.usable, c.usable) << c.ppb[0];
  }
  EXPECT_FALSE(ClockRateEstimator::median_ppb(nullptr, 4).usable);
  double nine[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_FALSE(ClockRateEstimator::median_ppb(nine, 0).usable);
  EXPECT_FALSE(ClockRateEstimator::median_ppb(nine, 9).usable);
}

TEST(ClockRateEstimator, ResidualStdIsZeroForFewPointsOrAPerfectLine) {
  RegressionSums s;
  kel::driver::welford_add(s, 1.0, 2.0);
  kel::driver::welford_add(s, 2.0, 4.0);
  EXPECT_EQ(kel::driver::residual_std_ns(s), 0.0);
  kel::driver::welford_add(s, 3.0, 6.0);
  EXPECT_NEAR(kel::driver::residual_std_ns(s), 0.0, 1e-3);
  kel::driver::welford_add(s, 4.0, 8.000001);
  EXPECT_GT(kel::driver::residual_std_ns(s), 0.0);
  EXPECT_NEAR(s.sxy / s.sxx, 2.0, 1e-6);
}

TEST(ClockRateEstimator, AddingPointsNeverAllocates) {
  ClockRateEstimator e;
  Feed f;
  f.ppm = 3.0;
  kel::test::AllocationCounter counter;
  f.run(e, points_for(5));
  RateSummary m;
  e.summary();
  e.mature_summary(m);
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
