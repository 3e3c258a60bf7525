/*
 * Checks how media_clock_time_ns() turns a host time into media time. A valid MediaClock snapshot
 * maps the host time through its anchor, otherwise the host time is kept; then the offset of a
 * locked PTP follower is subtracted. Without a follower the result is 0. Each test but one uses
 * its own clock, so published snapshots do not leak between them.
 */
#include "driver/bridge/media_clock.h"

#include <gtest/gtest.h>

#include <limits>

namespace kel::driver {
namespace {

constexpr uint64_t kHost = 5'000'000'000ull;

TEST(MediaClockTime, SenderWithoutAFollowerGetsZero) {
  kel::MediaClock clock;
  EXPECT_EQ(media_clock_time_ns(nullptr, kHost, clock), 0u);
}

// The offset is rounded to whole nanoseconds before it is subtracted: 1234.6 takes off 1235,
// 1234.4 takes off 1234, and -10.5 rounds away from zero and adds 11.
TEST(MediaClockTime, InvalidClockGivesHostTimeCorrectedByALockedOffset) {
  kel::MediaClock clock;
  struct Case {
    bool locked;
    double offset_ns;
    uint64_t expected;
  } cases[] = {
      {false, 1234.6, kHost},       {true, 1234.6, kHost - 1235}, {true, 1234.4, kHost - 1234},
      {true, -10.5, kHost + 11},    {true, 0.0, kHost},
  };
  for (const Case& c : cases) {
    PtpFollowerReading ptp{c.locked, c.offset_ns};
    EXPECT_EQ(media_clock_time_ns(&ptp, kHost, clock), c.expected) << c.locked << " " << c.offset_ns;
  }
}

TEST(MediaClockTime, ValidClockMapsHostTimeThroughItsAnchor) {
  const PtpFollowerReading unlocked{};
  // The snapshot lists host anchor, host span, media span, media anchor, valid flag and rate flag.
  // With a usable rate, elapsed host time is scaled by media span over host span: 5 ns at 1/3
  // gives 1.67, cut to 1. Without one it counts one to one, so 500 ns after the anchor gives 1500.
  struct Case {
    const char* name;
    kel::MediaClockSnapshot clock;
    uint64_t host;
    uint64_t expected;
  } cases[] = {
      {"host before anchor", {kHost, 1e9, 1e9, 77, 1, 1}, kHost - 1, 77},
      {"host at anchor", {kHost, 1e9, 1e9, 77, 1, 1}, kHost, 77},
      {"no rate", {kHost, 1e9, 2e9, 1000, 1, 0}, kHost + 500, 1500},
      {"host span 0", {kHost, 0.0, 2e9, 1000, 1, 1}, kHost + 500, 1500},
      {"media span negative", {kHost, 1e9, -1.0, 1000, 1, 1}, kHost + 500, 1500},
      {"rate applied", {kHost, 1e9, 1.001e9, 1000, 1, 1}, kHost + 1'000'000'000, 1000 + 1'001'000'000},
      {"rate truncated", {kHost, 3.0, 1.0, 0, 1, 1}, kHost + 5, 1},
      {"overflow saturates", {0, 1e-300, 1e300, 0, 1, 1}, kHost, UINT64_MAX},
      {"not valid", {kHost, 1e9, 2e9, 1000, 0, 1}, kHost + 500, kHost + 500},
  };
  for (const Case& c : cases) {
    kel::MediaClock clock;
    clock.publish(c.clock);
    EXPECT_EQ(media_clock_time_ns(&unlocked, c.host, clock), c.expected) << c.name;
  }
}

TEST(MediaClockTime, LockedOffsetAppliesAfterTheMapping) {
  kel::MediaClock clock;
  clock.publish({kHost, 1e9, 1e9, 10'000, 1, 0});
  PtpFollowerReading ptp{true, 100.0};
  EXPECT_EQ(media_clock_time_ns(&ptp, kHost + 1000, clock), 10'000u + 1000 - 100);
}

TEST(MediaClockTime, ProcessClockReadsAsNotValid) {
  kel::MediaClockSnapshot s;
  // read() succeeds even though nothing was published; only the valid field tells that the mapping
  // must not be used.
  EXPECT_TRUE(kel::MediaClock::instance().read(&s));
  EXPECT_EQ(s.valid, 0u);
  PtpFollowerReading ptp{};
  EXPECT_EQ(media_clock_time_ns(&ptp, kHost), kHost);
}

TEST(MediaClockTime, NonFiniteOffsetIsNotApplied) {
  kel::MediaClock clock;
  // Converting NaN to an integer is undefined in C++, so the offset has to be ignored although the
  // follower is locked.
  PtpFollowerReading ptp{true, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(media_clock_time_ns(&ptp, kHost, clock), kHost);
}

}  // namespace
}  // namespace kel::driver
