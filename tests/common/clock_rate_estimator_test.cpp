#include "common/audio/clock_rate_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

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
      {{0, 100, 200, 1000}, 4, 150, 148.26, false},                  // m within 2 spreads
      {{1000, 1100, 900, 1000, 1000}, 5, 1000, 0, true},             // odd count, MAD 0
      {{250000, 250000, 250000, 250000}, 4, 250000, 0, false},       // beyond 200,000 ppb
      {{-50, -60, -40, -55}, 4, -52.5, 7.413, true},               // small and tight
      {{100000, 90000, 110000, 100000, 105000, 95000}, 6, 100000, 7413, true},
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
