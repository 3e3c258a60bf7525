/*
 * Exercises a counting semaphore through its relative, absolute and non-blocking waits. Each
 * returns true when it took a signal and false when time ran out.
 */
#include "platform/semaphore.h"

#include "platform/host_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kel::platform {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Semaphore, WaitTimesOutWithoutASignal) {
  Semaphore s;
  ASSERT_TRUE(s.valid());
  const auto t0 = Clock::now();
  EXPECT_FALSE(s.wait_for_ns(20'000'000));
  const auto waited = Clock::now() - t0;
  // One millisecond of slack is allowed below the 20 ms asked for.
  EXPECT_GE(waited, std::chrono::milliseconds(19));
  EXPECT_LT(waited, std::chrono::seconds(2));
}

TEST(Semaphore, SignalsAreCountedAndTakenOneByOne) {
  Semaphore s;
  s.signal();
  s.signal();
  // A zero time-out still takes a pending signal. Two signals allow two takes, and the third finds
  // the count at zero.
  EXPECT_TRUE(s.wait_for_ns(0));
  EXPECT_TRUE(s.try_wait());
  EXPECT_FALSE(s.try_wait());
}

TEST(Semaphore, ConcurrentSignalEndsAWaitEarly) {
  Semaphore s;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s.signal();
  });
  const auto t0 = Clock::now();
  EXPECT_TRUE(s.wait_for_ns(5'000'000'000));
  // The signal comes after about 5 ms; a missed one would run the full 5 s and fail here.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
  t.join();
}

TEST(Semaphore, WaitUntilADeadlineTakesASignalOrEndsAtTheDeadline) {
  Semaphore s;
  // A deadline already past: no wait, and a pending signal is still taken.
  EXPECT_FALSE(s.wait_until_ns(0));
  s.signal();
  EXPECT_TRUE(s.wait_until_ns(0));
  EXPECT_FALSE(s.try_wait());
  // A deadline ahead on the monotonic clock is waited for.
  const uint64_t deadline = monotonic_ns() + 20'000'000;
  EXPECT_FALSE(s.wait_until_ns(deadline));
  EXPECT_GE(monotonic_ns(), deadline);
}

}  // namespace
}  // namespace kel::platform
