#include "platform/worker_wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace kel::platform {
namespace {

using Clock = std::chrono::steady_clock;

TEST(WorkerWake, WaitWithoutAWakeSleepsItsTime) {
  WorkerWake w;
  const auto t0 = Clock::now();
  EXPECT_FALSE(w.wait(w.ticket(), 20'000'000));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(19));
  EXPECT_FALSE(w.sleeping());
}

TEST(WorkerWake, WakeAfterTheTicketKeepsTheWorkerFromSleeping) {
  WorkerWake w;
  const uint64_t ticket = w.ticket();
  w.wake();
  const auto t0 = Clock::now();
  EXPECT_TRUE(w.wait(ticket, 5'000'000'000));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(w.posts(), 0u);
}

TEST(WorkerWake, WakesWhileTheWorkerIsAwakePostNothing) {
  WorkerWake w;
  for (int i = 0; i < 1000; ++i) w.wake();
  EXPECT_EQ(w.posts(), 0u);
  // A fresh ticket sees none of them: the next wait sleeps.
  EXPECT_FALSE(w.wait(w.ticket(), 1'000'000));
}

TEST(WorkerWake, ConcurrentWakeEndsASleepWithOnePost) {
  WorkerWake w;
  std::atomic<bool> woken{false};
  std::thread worker([&] { woken = w.wait(w.ticket(), 5'000'000'000); });
  while (!w.sleeping()) std::this_thread::yield();
  const auto t0 = Clock::now();
  w.wake();
  worker.join();
  EXPECT_TRUE(woken);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
  EXPECT_EQ(w.posts(), 1u);
}

// A producer hands items to a worker that sleeps whenever it has caught up: half of the hand-offs
// come while the worker sleeps, the others while it is between its ticket and its sleep or still
// busy. A lost wake-up would leave the worker asleep with work waiting until its time-out: no sleep
// may run out with work waiting, and every item is taken (a stall would keep the producer waiting
// for good).
TEST(WorkerWakeConcurrent, HammeredHandOffLosesNoWakeAndNeverStalls) {
  constexpr uint64_t kItems = 10000;
  constexpr uint64_t kTimeoutNs = 2'000'000'000;
  WorkerWake w;
  std::atomic<uint64_t> published{0};
  std::atomic<uint64_t> taken{0};
  std::atomic<uint64_t> timeouts_with_work{0};
  std::atomic<uint64_t> sleeps{0};
  std::thread worker([&] {
    while (taken.load(std::memory_order_relaxed) < kItems) {
      const uint64_t ticket = w.ticket();
      const uint64_t now_published = published.load(std::memory_order_acquire);
      if (now_published != taken.load(std::memory_order_relaxed)) {
        taken.store(now_published, std::memory_order_release);
        continue;
      }
      sleeps.fetch_add(1, std::memory_order_relaxed);
      if (!w.wait(ticket, kTimeoutNs) && published.load(std::memory_order_acquire) != now_published) {
        timeouts_with_work.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  for (uint64_t i = 1; i <= kItems; ++i) {
    published.store(i, std::memory_order_release);
    w.wake();
    if (i % 2 == 0) {
      // Wait until the worker has taken the item and, most times, gone back to sleep.
      while (taken.load(std::memory_order_acquire) < i) std::this_thread::yield();
      for (int spin = 0; spin < 200 && !w.sleeping(); ++spin) std::this_thread::yield();
    }
  }
  worker.join();
  EXPECT_EQ(taken.load(), kItems);
  EXPECT_EQ(timeouts_with_work.load(), 0u);
  EXPECT_GT(w.posts(), 0u);
  EXPECT_LE(w.posts(), kItems);
}

TEST(WorkerWakeConcurrent, ThreadsWakingTogetherEndOneSleepAndLoseNone) {
  constexpr int kWakers = 4;
  constexpr uint64_t kRounds = 2000;
  WorkerWake w;
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> seen{0};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> timeouts_with_work{0};
  std::thread worker([&] {
    while (!stop.load(std::memory_order_acquire)) {
      const uint64_t ticket = w.ticket();
      const uint64_t r = requests.load(std::memory_order_acquire);
      if (r != seen.load(std::memory_order_relaxed)) {
        seen.store(r, std::memory_order_release);
        continue;
      }
      if (!w.wait(ticket, 2'000'000'000) && requests.load(std::memory_order_acquire) != r) {
        timeouts_with_work.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  std::thread wakers[kWakers];
  for (auto& t : wakers) {
    t = std::thread([&] {
      for (uint64_t i = 0; i < kRounds; ++i) {
        requests.fetch_add(1, std::memory_order_release);
        w.wake();
        if (i % 8 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : wakers) t.join();
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (seen.load(std::memory_order_acquire) != kWakers * kRounds && Clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(seen.load(), kWakers * kRounds) << "the worker slept through the last requests";
  stop.store(true, std::memory_order_release);
  w.wake();
  worker.join();
  EXPECT_EQ(timeouts_with_work.load(), 0u);
}

}  // namespace
}  // namespace kel::platform
