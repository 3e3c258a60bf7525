/*
 * Checks the host clock built on the platform's tick counter: its conversion from timebase to tick
 * rate, its readings and its shared default instance. The last test feeds that instance to a zero
 * timestamp clock, so real ticks replace the fake ones.
 */
#include "driver/core/mach_host_clock.h"

#include <gtest/gtest.h>

#include "driver/core/zero_timestamp_clock.h"
#include "platform/host_time.h"

namespace {

using kel::driver::MachHostClock;
using kel::platform::HostTimebase;

// A tick lasts numer/denom nanoseconds, so 125/3 gives 0.024 ticks per nanosecond, or 24 million
// per second. A zero numer falls back to 1.0 instead of dividing by zero.
TEST(MachHostClock, TicksPerNsIsDenomOverNumerAndOneWithoutNumer) {
  struct Case {
    HostTimebase timebase;
    double ticks_per_ns;
  };
  const Case cases[] = {
      {{1, 1}, 1.0},
      {{125, 3}, 3.0 / 125.0},
      {{3, 125}, 125.0 / 3.0},
      {{0, 7}, 1.0},
      {{0, 0}, 1.0},
  };
  for (const auto& c : cases) {
    const MachHostClock clock(c.timebase);
    SCOPED_TRACE(testing::Message() << c.timebase.numer << "/" << c.timebase.denom);
    EXPECT_DOUBLE_EQ(clock.ticks_per_ns(), c.ticks_per_ns);
    EXPECT_DOUBLE_EQ(clock.ticks_per_second(), c.ticks_per_ns * 1e9);
  }
}

TEST(MachHostClock, NowReadsThePlatformHostTicks) {
  const MachHostClock clock;
  const uint64_t before = kel::platform::host_ticks();
  const uint64_t now = clock.now();
  const uint64_t after = kel::platform::host_ticks();
  // Equality is allowed because successive readings may fall on the same tick.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(MachHostClock, DefaultClockIsOneProcessWideInstanceWithThePlatformTimebase) {
  const MachHostClock& a = kel::driver::default_mach_clock();
  const MachHostClock& b = kel::driver::default_mach_clock();
  EXPECT_EQ(&a, &b);
  const HostTimebase platform = kel::platform::host_timebase();
  EXPECT_EQ(a.timebase().numer, platform.numer);
  EXPECT_EQ(a.timebase().denom, platform.denom);
  EXPECT_DOUBLE_EQ(a.ticks_per_second(), 1e9);  // 1/1 on this platform
}

TEST(MachHostClock, DrivesAZeroTimestampClockAtTheNominalFrameDuration) {
  kel::driver::ZeroTimestampClock clock(kel::driver::default_mach_clock(), 48000, 16384, 1024);
  EXPECT_DOUBLE_EQ(clock.ticks_per_frame(), 1e9 / 48000.0);
  double sample = -1.0;
  uint64_t host = 0;
  const uint64_t before = kel::platform::host_ticks();
  ASSERT_TRUE(clock.get(&sample, &host, nullptr));
  EXPECT_EQ(sample, 0.0);
  // The first get() anchors at the current time, so its host time cannot precede the earlier
  // reading.
  EXPECT_GE(host, before);
}

}  // namespace
