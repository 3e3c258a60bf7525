#include "driver/bridge/ptp_servo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace kel {
namespace {

constexpr uint64_t kPeriodNs = 125'000'000;

// One exchange over a symmetric path of delay_ns with the local clock offset_ns ahead.
PtpExchange exchange_with(double offset_ns, int64_t delay_ns, int64_t n1 = 0, int64_t n2 = 0) {
  PtpExchange e;
  e.t1 = 1'000'000'000;
  e.t2 = e.t1 + delay_ns + int64_t(std::llround(offset_ns)) + n1;
  e.t3 = 2'000'000'000;
  e.t4 = e.t3 + delay_ns - int64_t(std::llround(offset_ns)) + n2;
  return e;
}

TEST(PtpServo, MeasuresOffsetAndMeanPathDelayOfOneExchange) {
  PtpServo servo;
  const auto r = servo.update(PtpExchange{1'000'000, 1'010'000, 2'000'000, 2'006'000}, 1);
  EXPECT_DOUBLE_EQ(r.offset, 2000.0);
  EXPECT_DOUBLE_EQ(r.mean_path_delay, 8000.0);
  // The reported offset is the measured one, not a fraction of it.
  EXPECT_DOUBLE_EQ(r.filtered, 2000.0);
  EXPECT_FALSE(r.locked);
}

TEST(PtpServo, WallClockStampsAreDifferencedExactly) {
  constexpr int64_t kNow = 1'700'000'000'123'456'789;
  PtpServo servo;
  const auto r = servo.update(PtpExchange{kNow - 8'301, kNow, kNow + 1, kNow + 1 + 7'699}, 1);
  EXPECT_DOUBLE_EQ(r.offset, 301.0);
  EXPECT_DOUBLE_EQ(r.mean_path_delay, 8'000.0);
}

TEST(PtpServo, ConstantOffsetIsReportedAsMeasured) {
  PtpServo servo;
  PtpServoResult r;
  for (int i = 0; i < 20; ++i) r = servo.update(exchange_with(-700.0, 40'000), 1'000'000'000 + i * kPeriodNs);
  EXPECT_NEAR(r.filtered, -700.0, 1e-6);
  EXPECT_NEAR(r.drift_ppb, 0.0, 1e-6);
  EXPECT_NEAR(r.mean_path_delay, 40'000.0, 1e-6);
}

TEST(PtpServo, LocksOnlyAfterFourEstimatesInARowWithinTheBound) {
  static_assert(PtpServo::kLockUpdates == 4);
  PtpServo servo;
  uint64_t now = 1'000'000'000;
  bool locked_at[4] = {};
  for (int i = 0; i < 4; ++i) {
    locked_at[i] = servo.update(exchange_with(300.0, 8000), now).locked;
    now += kPeriodNs;
  }
  EXPECT_FALSE(locked_at[0]);
  EXPECT_FALSE(locked_at[1]);
  EXPECT_FALSE(locked_at[2]);
  EXPECT_TRUE(locked_at[3]);
}

TEST(PtpServo, OneEstimateOutsideTheBoundDropsTheLockAndRestartsTheCount) {
  PtpServo servo;
  uint64_t now = 1'000'000'000;
  auto step = [&](double offset) {
    const auto r = servo.update(exchange_with(offset, 8000), now);
    now += kPeriodNs;
    return r;
  };
  for (int i = 0; i < 4; ++i) step(0.0);
  ASSERT_TRUE(servo.locked());
  // A large jump moves the estimate past 1000 ns at once.
  EXPECT_FALSE(step(20'000.0).locked);
  // Back at 0 the estimate needs some updates to return inside the bound, then four in a row.
  int updates_to_lock = 0;
  while (!step(0.0).locked && updates_to_lock < 100) ++updates_to_lock;
  EXPECT_GE(updates_to_lock, 3);
  EXPECT_LT(updates_to_lock, 100);
}

TEST(PtpServo, NoOffsetIsNotLockedBeforeFourUpdatesEvenWhenPerfect) {
  PtpServo servo;
  EXPECT_FALSE(servo.update(exchange_with(0.0, 0), 1).locked);
  EXPECT_FALSE(servo.locked());
}

// A local clock 30 us ahead of the master and running 20 ppm fast, over a 50 us path, with
// +-100 ns of time-stamp noise on each direction: after 10 s of exchanges every 125 ms the offset
// estimate is within 100 ns of the true offset and the drift within 100 ppb of the true rate.
TEST(PtpServo, FollowsAClockOfKnownOffsetAndDriftWithinTheBound) {
  constexpr double kOffset0 = 30'000.0;
  constexpr double kDriftPpb = 20'000.0;
  constexpr double kOffsetBoundNs = 100.0;
  constexpr double kDriftBoundPpb = 100.0;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-100, 100);

  PtpServo servo;
  double worst_offset_error = 0.0;
  double worst_drift_error = 0.0;
  for (int k = 0; k < 160; ++k) {
    const uint64_t now = 5'000'000'000 + uint64_t(k) * kPeriodNs;
    const double true_offset = kOffset0 + kDriftPpb * (double(k) * kPeriodNs / 1e9);
    const auto r = servo.update(exchange_with(true_offset, 50'000, noise(rng), noise(rng)), now);
    if (k >= 80) {
      worst_offset_error = std::max(worst_offset_error, std::fabs(r.filtered - true_offset));
      worst_drift_error = std::max(worst_drift_error, std::fabs(r.drift_ppb - kDriftPpb));
    }
  }
  EXPECT_LT(worst_offset_error, kOffsetBoundNs);
  EXPECT_LT(worst_drift_error, kDriftBoundPpb);
}

TEST(PtpServo, ANegativeDriftIsFollowedToo) {
  PtpServo servo;
  PtpServoResult r;
  double true_offset = 0.0;
  for (int k = 0; k < 120; ++k) {
    true_offset = 500.0 - 5'000.0 * (double(k) * kPeriodNs / 1e9);
    r = servo.update(exchange_with(true_offset, 10'000), uint64_t(k + 1) * kPeriodNs);
  }
  EXPECT_NEAR(r.filtered, true_offset, 20.0);
  EXPECT_NEAR(r.drift_ppb, -5'000.0, 20.0);
}

TEST(PtpServo, ExchangesAtTheSameInstantDoNotTouchTheRate) {
  PtpServo servo;
  servo.update(exchange_with(0.0, 1000), 1'000'000'000);
  const auto r = servo.update(exchange_with(1000.0, 1000), 1'000'000'000);
  EXPECT_DOUBLE_EQ(r.drift_ppb, 0.0);
  EXPECT_DOUBLE_EQ(r.filtered, PtpServo::kOffsetGain * 1000.0);
  EXPECT_TRUE(std::isfinite(r.filtered));
}

TEST(PtpServo, JitterSmoothsTheChangeOfTheMeasuredOffset) {
  PtpServo servo;
  EXPECT_DOUBLE_EQ(servo.update(exchange_with(2000.0, 0), 1).jitter, 0.0);  // nothing to compare yet
  EXPECT_DOUBLE_EQ(servo.update(exchange_with(3000.0, 0), 2 * kPeriodNs).jitter, 100.0);
  EXPECT_DOUBLE_EQ(servo.update(exchange_with(3000.0, 0), 3 * kPeriodNs).jitter, 90.0);
}

TEST(PtpServo, ExtremeTimeStampsGiveFiniteResults) {
  PtpServo servo;
  const int64_t max = std::numeric_limits<int64_t>::max();
  const auto r = servo.update(PtpExchange{0, max, max, 0}, 1);
  EXPECT_TRUE(std::isfinite(r.offset));
  EXPECT_TRUE(std::isfinite(r.filtered));
  EXPECT_FALSE(r.locked);
}

}  // namespace
}  // namespace kel
