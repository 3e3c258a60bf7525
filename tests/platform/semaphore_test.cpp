#include "platform/semaphore.h"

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
  EXPECT_GE(waited, std::chrono::milliseconds(19));
  EXPECT_LT(waited, std::chrono::seconds(2));
}

TEST(Semaphore, SignalsAreCountedAndTakenOneByOne) {
  Semaphore s;
  s.signal();
  s.signal();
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
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
  t.join();
}

}  // namespace
}  // namespace kel::platform
