#include "platform/worker_wake.h"

#include "platform/host_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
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

// Each row: how long the nap runs, the patience of the wake that comes during it, and whether the
// wake ends it (one post) or leaves it to run to its deadline (no post).
struct NapCase {
  const char* name;
  uint64_t nap_ns;
  uint64_t patience_ns;
  bool plain_wake;
  bool ends_nap;
};

class WorkerWakeNap : public ::testing::TestWithParam<NapCase> {};

TEST_P(WorkerWakeNap, AWakeDuringANapPostsOnlyWhenTheNapWouldRunPastItsPatience) {
  const NapCase& c = GetParam();
  WorkerWake w;
  std::atomic<int> result{-1};
  const uint64_t deadline = monotonic_ns() + c.nap_ns;
  std::thread worker([&] { result = w.nap_until(deadline) ? 1 : 0; });
  while (!w.napping() && result.load() == -1) std::this_thread::yield();
  if (c.plain_wake) {
    w.wake();
  } else {
    w.wake_within(monotonic_ns(), c.patience_ns);
  }
  worker.join();
  EXPECT_EQ(result.load(), c.ends_nap ? 1 : 0);
  EXPECT_EQ(w.posts(), c.ends_nap ? 1u : 0u);
  EXPECT_FALSE(w.sleeping());
  if (!c.ends_nap) {
    EXPECT_GE(monotonic_ns(), deadline);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerWakeNap,
    ::testing::Values(NapCase{"NapWithinThePatienceRunsToItsEnd", 30'000'000, 2'000'000'000, false, false},
                      NapCase{"NapPastThePatienceIsEnded", 5'000'000'000, 1'000'000, false, true},
                      NapCase{"NoPatienceEndsAnyNap", 5'000'000'000, 0, false, true},
                      NapCase{"PlainWakeEndsANap", 5'000'000'000, 0, true, true}),
    [](const ::testing::TestParamInfo<NapCase>& i) { return std::string(i.param.name); });

TEST(WorkerWake, NapWithADeadlinePastReturnsAtOnceAndLeavesTheWorkerAwake) {
  WorkerWake w;
  EXPECT_FALSE(w.nap_until(0));
  EXPECT_FALSE(w.sleeping());
  EXPECT_FALSE(w.napping());
}

TEST(WorkerWake, PatientWakesWhileTheWorkerWaitsStillPost) {
  // wake_within spares only naps: a worker in its flagged wait is woken as by wake().
  WorkerWake w;
  std::atomic<bool> woken{false};
  std::thread worker([&] { woken = w.wait(w.ticket(), 5'000'000'000); });
  while (!w.sleeping()) std::this_thread::yield();
  w.wake_within(monotonic_ns(), 10'000'000'000);
  worker.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(w.posts(), 1u);
}

// A producer hands items to a worker that, once it has caught up, naps until the next item is
// due and looks again, and only when that look finds nothing takes a ticket and waits as usual; the
// producer wakes it patiently (sparing a nap that ends soon), impatiently or plainly, on and off
// the expected time. A nap is never relied on to see work published after the look that follows
// it: no wait may run out with work waiting, and every item is taken.
TEST(WorkerWakeConcurrent, NappingWorkerWithPatientWakesLosesNoItem) {
  constexpr uint64_t kItems = 6000;
  constexpr uint64_t kTimeoutNs = 2'000'000'000;
  WorkerWake w;
  std::atomic<uint64_t> published{0};
  std::atomic<uint64_t> taken{0};
  std::atomic<uint64_t> next_due{0};
  std::atomic<uint64_t> timeouts_with_work{0};
  std::atomic<uint64_t> naps{0};
  std::thread worker([&] {
    bool napped = false;
    while (taken.load(std::memory_order_relaxed) < kItems) {
      const uint64_t ticket = w.ticket();
      const uint64_t now_published = published.load(std::memory_order_acquire);
      if (now_published != taken.load(std::memory_order_relaxed)) {
        taken.store(now_published, std::memory_order_release);
        napped = false;
        continue;
      }
      const uint64_t due = next_due.load(std::memory_order_relaxed);
      if (!napped && due > monotonic_ns()) {
        napped = true;
        naps.fetch_add(1, std::memory_order_relaxed);
        w.nap_until(due);
        continue;
      }
      napped = false;
      if (!w.wait(ticket, kTimeoutNs) && published.load(std::memory_order_acquire) != now_published) {
        timeouts_with_work.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  for (uint64_t i = 1; i <= kItems; ++i) {
    const uint64_t now = monotonic_ns();
    // The next item is due a little later; now and then the producer comes early or late.
    next_due.store(now + 20'000 + (i % 5) * 10'000, std::memory_order_relaxed);
    published.store(i, std::memory_order_release);
    switch (i % 4) {
      case 0:
        w.wake();
        break;
      case 1:
        w.wake_within(now, 0);
        break;
      default:
        w.wake_within(now, 100'000);
        break;
    }
    if (i % 3 == 0) {
      while (taken.load(std::memory_order_acquire) < i) std::this_thread::yield();
    } else if (i % 3 == 1) {
      std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
    }
  }
  worker.join();
  EXPECT_EQ(taken.load(), kItems);
  EXPECT_EQ(timeouts_with_work.load(), 0u);
  EXPECT_GT(naps.load(), 0u);
  EXPECT_LE(w.posts(), kItems);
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
