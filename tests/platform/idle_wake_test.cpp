#include "platform/idle_wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace kel::platform {
namespace {

using Clock = std::chrono::steady_clock;

TEST(IdleWake, NotifyWhileNobodyWaitsPostsNothing) {
  IdleWake wake;
  ASSERT_TRUE(wake.valid());
  wake.notify();
  wake.notify();
  const auto t0 = Clock::now();
  EXPECT_FALSE(wake.wait_for_ns(20'000'000, [] { return false; }));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(19));
}

TEST(IdleWake, WorkFoundAfterTheAnnouncementEndsTheWaitAtOnce) {
  IdleWake wake;
  const auto t0 = Clock::now();
  EXPECT_TRUE(wake.wait_for_ns(5'000'000'000, [] { return true; }));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
}

TEST(IdleWake, NotifyAlwaysEndsTheNextWait) {
  IdleWake wake;
  wake.notify_always();
  EXPECT_TRUE(wake.wait_for_ns(5'000'000'000, [] { return false; }));
  EXPECT_FALSE(wake.wait_for_ns(1'000'000, [] { return false; }));
}

// The producer hands over one item at a time and waits until the worker took it, so the worker is
// nearly always on its way into a wait when the next item comes. A lost wake-up would leave the
// worker asleep with an item published: its wait would run into the long time-out.
TEST(IdleWakeConcurrent, NoWakeUpIsLostWhenEveryItemMeetsAWorkerAboutToWait) {
  constexpr uint64_t kItems = 20000;
  constexpr uint64_t kLongWaitNs = 2'000'000'000;
  IdleWake wake;
  std::atomic<uint64_t> published{0};
  std::atomic<uint64_t> taken{0};
  std::atomic<uint64_t> timeouts_with_work{0};
  std::atomic<uint64_t> gap_spins{0};
  std::thread worker([&] {
    while (taken.load(std::memory_order_relaxed) < kItems) {
      const uint64_t mine = taken.load(std::memory_order_relaxed);
      const auto has_work = [&] { return published.load(std::memory_order_acquire) > mine; };
      if (has_work()) {
        taken.store(mine + 1, std::memory_order_release);
        continue;
      }
      // A pause of varying length between the worker's own look and its wait, so that items also
      // arrive inside that gap.
      for (uint64_t spin = 0; spin < (mine * 7919) % 8192; ++spin) gap_spins.fetch_add(1, std::memory_order_relaxed);
      if (!wake.wait_for_ns(kLongWaitNs, has_work) && has_work()) {
        timeouts_with_work.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  const auto t0 = Clock::now();
  for (uint64_t i = 1; i <= kItems; ++i) {
    published.store(i, std::memory_order_release);
    wake.notify();
    while (taken.load(std::memory_order_acquire) < i) std::this_thread::yield();
    if (timeouts_with_work.load(std::memory_order_relaxed) != 0) break;
  }
  published.store(kItems, std::memory_order_release);
  wake.notify_always();
  worker.join();
  EXPECT_EQ(timeouts_with_work.load(), 0u);
  EXPECT_EQ(taken.load(), kItems);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(60));
}

// Several producers notify at once (as the IO thread and a stop do): every item is still taken.
TEST(IdleWakeConcurrent, ProducersNotifyingTogetherLoseNoItem) {
  constexpr uint64_t kPerProducer = 5000;
  constexpr int kProducers = 3;
  IdleWake wake;
  std::atomic<uint64_t> published{0};
  std::atomic<uint64_t> timeouts_with_work{0};
  uint64_t taken = 0;
  std::thread worker([&] {
    while (taken < kPerProducer * kProducers) {
      const auto has_work = [&] { return published.load(std::memory_order_acquire) > taken; };
      if (has_work()) {
        ++taken;
        continue;
      }
      if (!wake.wait_for_ns(2'000'000'000, has_work) && has_work())
        timeouts_with_work.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::thread producers[kProducers];
  for (auto& p : producers) {
    p = std::thread([&] {
      for (uint64_t i = 0; i < kPerProducer; ++i) {
        published.fetch_add(1, std::memory_order_release);
        wake.notify();
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& p : producers) p.join();
  worker.join();
  EXPECT_EQ(taken, kPerProducer * kProducers);
  EXPECT_EQ(timeouts_with_work.load(), 0u);
}

}  // namespace
}  // namespace kel::platform
