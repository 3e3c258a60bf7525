/*
 * Checks the status-returning function that wraps a zero timestamp clock and can shift its host
 * time by an offset in nanoseconds. Each test builds a clock on a fake host clock whose ticks it
 * controls, then compares status, sample time, host time and seed with worked values. A failed
 * call must leave the outputs as they were, and a null output is skipped without affecting the
 * others.
 */
#include "driver/core/fill_zero_timestamp.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/alloc_counter.h"
#include "tests/support/fake_host_clock.h"

namespace {

using kel::driver::fill_zero_timestamp;
using kel::driver::ZeroTimestampClock;
using kel::test::FakeHostClock;

constexpr uint32_t kPeriod = 16384;

TEST(FillZeroTimestamp, ReportsNoErrorWithTheClockPair) {
  FakeHostClock host(48e6, 1'000'000);
  ZeroTimestampClock clock(host, 48000, kPeriod, 1024);
  clock.rebase();
  // At 48e6 ticks per second and 48 kHz a frame is 1000 ticks, so this lands 7 ticks into the
  // third period. The pair must name the start of that period, not the current time. The earlier
  // rebase() set the anchor and raised the seed to 1.
  host.advance(16'384'000 * 2 + 7);
  Float64 sample = -1;
  UInt64 host_time = 0, seed = 0;
  EXPECT_EQ(fill_zero_timestamp(clock, 0.0, &sample, &host_time, &seed), kAudioHardwareNoError);
  EXPECT_EQ(sample, 32768.0);
  EXPECT_EQ(host_time, 1'000'000u + 32'768'000u);
  EXPECT_EQ(seed, 1u);
}

TEST(FillZeroTimestamp, UnusableClockReportsFailureAndLeavesOutputsUntouched) {
  FakeHostClock host(0.0, 1'000'000);
  ZeroTimestampClock clock(host, 48000, kPeriod, 1024);
  Float64 sample = -1;
  UInt64 host_time = 42, seed = 43;
  const OSStatus status = fill_zero_timestamp(clock, 0.0, &sample, &host_time, &seed);
  EXPECT_NE(status, kAudioHardwareNoError);
  EXPECT_EQ(status, kel::driver::kZeroTimestampUnavailable);
  EXPECT_EQ(sample, -1.0);
  EXPECT_EQ(host_time, 42u);
  EXPECT_EQ(seed, 43u);

  // A reset against a working host clock brings the timeline back.
  host.set_ticks_per_second(1e9);
  // Changing the fake's speed is followed by a reset, which works out the frame duration from the
  // host clock again. It also raises the seed, hence 1 below.
  clock.reset(48000);
  EXPECT_EQ(fill_zero_timestamp(clock, 0.0, &sample, &host_time, &seed), kAudioHardwareNoError);
  EXPECT_EQ(sample, 0.0);
  EXPECT_EQ(host_time, 1'000'000u);
  EXPECT_EQ(seed, 1u);
}

// Reads the same unmoved clock twice, without and with the offset, so the difference is the offset
// alone. An offset that is not finite, exceeds the host time or does not fit the tick range is
// ignored.
TEST(FillZeroTimestamp, HostOffsetMovesHostTimeBackInWholeTicks) {
  struct Case {
    const char* name;
    double ticks_per_second;
    double offset_ns;
    int64_t moved_back;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"no offset", 1e9, 0.0, 0},
      {"ahead", 1e9, 2500.0, 2500},
      {"behind", 1e9, -2500.0, -2500},
      {"fraction truncated toward zero", 1e9, 10.9, 10},
      {"negative fraction truncated toward zero", 1e9, -10.9, -10},
      {"two ticks per ns", 2e9, 1000.0, 2000},
      {"larger than host time", 1e9, 5e9, 0},
      {"not finite", 1e9, nan, 0},
      {"infinite", 1e9, inf, 0},
      {"beyond tick range", 1e9, -1e30, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHostClock host(c.ticks_per_second, 3'000'000'000ull);
    ZeroTimestampClock clock(host, 48000, kPeriod, 1024);
    UInt64 plain = 0, shifted = 0;
    Float64 sample = -1;
    ASSERT_EQ(fill_zero_timestamp(clock, 0.0, nullptr, &plain, nullptr), kAudioHardwareNoError);
    ASSERT_EQ(fill_zero_timestamp(clock, c.offset_ns, &sample, &shifted, nullptr), kAudioHardwareNoError);
    // The unsigned difference wraps when the shifted time is later, and the cast turns it back
    // into a negative number, such as -2500 for "behind".
    EXPECT_EQ(int64_t(plain - shifted), c.moved_back);
    EXPECT_EQ(sample, 0.0);
  }
}

TEST(FillZeroTimestamp, NullOutputsAreSkipped) {
  FakeHostClock host(1e9, 5);
  ZeroTimestampClock clock(host, 48000, kPeriod, 1024);
  EXPECT_EQ(fill_zero_timestamp(clock, 100.0, nullptr, nullptr, nullptr), kAudioHardwareNoError);
  UInt64 seed = 9;
  EXPECT_EQ(fill_zero_timestamp(clock, 100.0, nullptr, nullptr, &seed), kAudioHardwareNoError);
  EXPECT_EQ(seed, 0u);
}

TEST(FillZeroTimestamp, DoesNotAllocate) {
  FakeHostClock host(1e9, 1'000'000'000);
  ZeroTimestampClock clock(host, 48000, kPeriod, 1024);
  Float64 sample = 0;
  UInt64 host_time = 0, seed = 0;
  kel::test::AllocationCounter counter;
  for (int i = 0; i < 1000; ++i) {
    // A thousand rounds of a million ticks make one second, so the loop also crosses two period
    // boundaries of about 341 million ticks.
    host.advance(1'000'000);
    fill_zero_timestamp(clock, i % 2 ? 0.0 : 1234.5, &sample, &host_time, &seed);
    clock.discipline(true, 20000, ZeroTimestampClock::kStepThresholdPpm);
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
