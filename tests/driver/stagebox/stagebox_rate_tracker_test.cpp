/*
 * Feeds made-up packet arrivals to the rate tracker and checks when its estimate may be used, how
 * close it comes and what restarts it. Sequence number and arrival time carry on from one feed to
 * the next, since a large jump in either discards the points gathered so far.
 */
#include "driver/stagebox/stagebox_rate_tracker.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kel::driver {
namespace {

// Feeds 32-frame packets at 48 kHz, arriving local_per_remote times the nominal spacing apart.
int64_t feed(StageboxRateTracker& t, uint32_t& seq, int64_t arrival, uint32_t packets, double local_per_remote) {
  // Each arrival is i times the spacing, not a running sum, so rounding does not add up; the
  // nominal spacing is about 666667 ns.
  const double spacing = 32.0 / 48000.0 * 1e9 * local_per_remote;
  for (uint32_t i = 0; i < packets; ++i) {
    t.track_packet(seq++, 48000, 32, arrival + int64_t(std::llround(spacing * i)));
  }
  return arrival + int64_t(std::llround(spacing * packets));
}

TEST(StageboxRateTracker, NominalRateIsUsableAtZeroOnceFourWindowsExist) {
  StageboxRateTracker t;
  uint32_t seq = 1;
  // The extra packet is the reference for the first point, so 3001 packets give 3000 points and
  // three estimates.
  int64_t at = feed(t, seq, 1'000'000'000, 1 + 3 * 1000, 1.0);
  EXPECT_EQ(t.estimator().estimate_count(), 3u);
  EXPECT_FALSE(t.raw_usable());
  feed(t, seq, at, 8000, 1.0);
  EXPECT_EQ(t.estimator().estimate_count(), 4u);
  EXPECT_TRUE(t.raw_usable());
  EXPECT_NEAR(t.gated_ppb(), 0.0, 100.0);
  EXPECT_FALSE(t.domain_usable()) << "the first three ratios are never mature";
}

TEST(StageboxRateTracker, FastBoxReadsAboutPlusOneHundredPpm) {
  StageboxRateTracker t;
  uint32_t seq = 1;
  // Packets closer together by a factor of 1.0001 mean a box clock 100 ppm fast, read as +100000
  // ppb.
  feed(t, seq, 1'000'000'000, 1 + 3 * 1000 + 8000, 1.0 / 1.0001);
  ASSERT_TRUE(t.raw_usable());
  EXPECT_NEAR(t.raw_ppb(), 100'000.0, 1'000.0);
}

TEST(StageboxRateTracker, JumpsAndLongGapsRestartWhileSmallStepsBackAreIgnored) {
  StageboxRateTracker t;
  uint32_t seq = 1;
  int64_t at = feed(t, seq, 1'000'000'000, 100, 1.0);
  EXPECT_EQ(t.points(), 99u);
  t.track_packet(seq - 11, 48000, 32, at);  // a step back of 10
  EXPECT_EQ(t.points(), 99u);
  seq += 5000;  // a jump ahead of more than 4096 restarts
  at = feed(t, seq, at, 10, 1.0);
  // The packet that restarts the run is its new reference, so ten packets leave nine points.
  EXPECT_EQ(t.points(), 9u);
  feed(t, seq, at + 300'000'000, 5, 1.0);  // a 300 ms pause restarts
  EXPECT_EQ(t.points(), 4u);
  t.reset();
  EXPECT_EQ(t.points(), 0u);
  EXPECT_FALSE(t.raw_usable());
}

}  // namespace
}  // namespace kel::driver
