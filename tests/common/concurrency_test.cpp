/*
 * Exercises a seqlock, a single-producer single-consumer ring and an atomic maximum, first from
 * one thread with fixed values and then under contention. The threaded tests write patterns whose
 * correct outcome is known beforehand: equal words, exact counts, consecutive numbers or a known
 * maximum. Final state is checked after the writing threads are joined, so those assertions don't
 * race with them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/concurrency/atomic_max.h"
#include "common/concurrency/seqlock.h"
#include "common/concurrency/spsc_ring.h"

namespace {

// Every word of a version carries the same number, so a torn copy shows as two numbers.
struct Wide {
  uint64_t words[5];
};

Wide wide(uint64_t n) {
  Wide w;
  for (uint64_t& x : w.words) x = n;
  return w;
}

bool whole(const Wide& w) {
  for (uint64_t x : w.words)
    if (x != w.words[0]) return false;
  return true;
}

TEST(Seqlock, LoadsWhatWasStoredLast) {
  kel::Seqlock<Wide> s;
  EXPECT_TRUE(whole(s.load()));
  EXPECT_EQ(s.load().words[0], 0u);
  s.store(wide(7));
  EXPECT_EQ(s.load().words[4], 7u);
  EXPECT_EQ(s.sequence(), 2u);  // one write; construction is not one
  Wide out = wide(1);
  ASSERT_TRUE(s.try_load(&out, 1));
  EXPECT_EQ(out.words[2], 7u);
  EXPECT_TRUE(s.try_store(wide(9), 1));
  EXPECT_EQ(s.load().words[0], 9u);
}

TEST(SeqlockConcurrent, TwoWritersAndTwoReadersNeverSeeATornValue) {
  kel::Seqlock<Wide> s;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> torn{0};
  std::atomic<uint64_t> reads{0};
  auto writer = [&](uint64_t base) {
    for (uint64_t i = 1; i <= 20000; ++i) {
      // Odd steps use the unconditional store and even ones the bounded try_store, so both write
      // paths compete. A refused try_store may be dropped because the test looks for torn values,
      // not lost ones.
      if ((i & 1) != 0) {
        s.store(wide(base + i));
      } else {
        (void)s.try_store(wide(base + i), 4);
      }
    }
  };
  auto reader = [&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (!whole(s.load())) torn.fetch_add(1);
      Wide w;
      // w starts uninitialised, so it is inspected only after try_load reports success.
      if (s.try_load(&w, 2) && !whole(w)) torn.fetch_add(1);
      reads.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::thread r1(reader), r2(reader);
  // The bases keep the writers' numbers apart (1,000,001 to 1,020,000 and 2,000,001 to 2,020,000),
  // so a mix of their words can't pass as whole.
  std::thread w1(writer, 1'000'000), w2(writer, 2'000'000);
  w1.join();
  w2.join();
  stop = true;
  r1.join();
  r2.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(s.sequence() % 2, 0u);
}

// Two writers, each changing its own field through update(): neither ever undoes the other's change,
// which a load followed by a store could.
struct TwoCounters {
  uint64_t first = 0;
  uint64_t second = 0;
};

TEST(SeqlockConcurrent, UpdatesOfDifferentFieldsNeverUndoEachOther) {
  kel::Seqlock<TwoCounters> s;
  constexpr uint64_t kEach = 20000;
  std::thread first([&] {
    for (uint64_t i = 0; i < kEach; ++i) s.update([](TwoCounters& v) { ++v.first; });
  });
  std::thread second([&] {
    // i advances only when try_update succeeds, so refused attempts are repeated and exactly kEach
    // increments land.
    for (uint64_t i = 0; i < kEach;) {
      if (s.try_update([](TwoCounters& v) { ++v.second; }, 4)) ++i;
    }
  });
  first.join();
  second.join();
  const TwoCounters end = s.load();
  EXPECT_EQ(end.first, kEach);
  EXPECT_EQ(end.second, kEach);
  // Each completed write moves the sequence by two: 2 * 20000 updates give 80000. Refused attempts
  // must leave it unchanged.
  EXPECT_EQ(s.sequence(), 4 * kEach);
}

TEST(SpscRing, KeepsOrderRefusesWhenFullAndClears) {
  kel::SpscRing<uint32_t, 4> ring;
  for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(ring.push(i));
  EXPECT_FALSE(ring.push(99));
  EXPECT_EQ(ring.fill(), 4u);
  uint32_t out[8] = {};
  EXPECT_EQ(ring.take(out, 3), 3u);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[2], 2u);
  EXPECT_TRUE(ring.push(4));
  // Three of the four records were taken and one was added, so a request for eight yields just 3
  // and 4.
  EXPECT_EQ(ring.take(out, 8), 2u);
  EXPECT_EQ(out[0], 3u);
  EXPECT_EQ(out[1], 4u);
  EXPECT_EQ(ring.take(nullptr, 8), 0u);
  EXPECT_TRUE(ring.push(5));
  ring.clear();
  EXPECT_EQ(ring.fill(), 0u);
  EXPECT_EQ(ring.take(out, 8), 0u);
}

TEST(SpscRingThreads, ConsumerTakesEveryRecordInOrder) {
  kel::SpscRing<uint64_t, 64> ring;
  constexpr uint64_t kCount = 200000;
  std::thread producer([&] {
    for (uint64_t i = 0; i < kCount;) {
      // A full ring refuses the push and i stays put, so the same number is retried and none is
      // skipped.
      if (ring.push(i)) ++i;
    }
  });
  uint64_t next = 0;
  uint64_t out[16];
  bool in_order = true;
  while (next < kCount) {
    const size_t n = ring.take(out, 16);
    for (size_t i = 0; i < n; ++i) in_order = in_order && out[i] == next++;
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(ring.fill(), 0u);
}

TEST(AtomicMax, RaisesNeverLowers) {
  std::atomic<int64_t> m{5};
  kel::atomic_max<int64_t>(m, 3);
  EXPECT_EQ(m.load(), 5);
  kel::atomic_max<int64_t>(m, 9);
  EXPECT_EQ(m.load(), 9);
}

TEST(AtomicMaxThreads, KeepsTheLargestOfAllThreads) {
  std::atomic<uint64_t> m{0};
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Thread t offers t, t + 4, t + 8 and so on, so no value repeats across threads and the
      // largest is 39999, from t = 3.
      for (uint64_t i = 0; i < 10000; ++i) kel::atomic_max<uint64_t>(m, i * 4 + t);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.load(), 9999u * 4 + 3);
}

}  // namespace
