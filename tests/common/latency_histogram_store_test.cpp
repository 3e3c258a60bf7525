/*
 * Checks a store that sorts durations into latency bins and keeps their maximum while a reader
 * drains it. A take copies bins, count and maximum into the caller's histogram and leaves the
 * store empty, so the results of successive takes can be added up without counting anything twice.
 * The last test relies on this while several threads are still adding.
 */
#include "common/audio/latency_histogram_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/support/alloc_counter.h"

namespace {

using kel::driver::latency_bin;
using kel::driver::LatencyHistogram;
using kel::driver::LatencyHistogramStore;

// Below 8 us there is one bin per microsecond. From there each doubling is split into eight equal
// bins: 16 to 32 us has bins 2 us wide, so 17,999 ns falls in bin 16 and 18,000 ns in bin 17. Bin
// 152 takes everything from 2,097,152,000 ns up.
TEST(LatencyHistogram, BinEdgesSplitEachOctaveIntoEight) {
  struct Case {
    uint64_t ns;
    uint32_t bin;
  };
  const Case cases[] = {
      {0, 0},
      {999, 0},
      {1'000, 1},
      {7'999, 7},
      {8'000, 8},
      {8'999, 8},
      {9'000, 9},
      {15'999, 15},
      {16'000, 16},
      {17'999, 16},
      {18'000, 17},
      {31'999, 23},
      {32'000, 24},
      {1'048'576'000, 144},
      {2'097'151'999, 151},
      {2'097'152'000, 152},
      {UINT64_MAX, 152},
  };
  for (const auto& c : cases) EXPECT_EQ(latency_bin(c.ns), c.bin) << c.ns;
  // Every bin from 8 on starts where the one before it ends.
  uint32_t bin = 0;
  // No bin is narrower than 1 us, so a 1 us step can leave the index alone or raise it by one,
  // never skip. The walk passes 2,097,152 us and so ends in the last bin.
  for (uint64_t us = 0; us < 2'200'000; ++us) {
    const uint32_t b = latency_bin(us * 1000);
    ASSERT_TRUE(b == bin || b == bin + 1) << us;
    bin = b;
  }
  EXPECT_EQ(bin, 152u);
}

TEST(LatencyHistogram, TakeHandsOutCountsAndMaximumThenLeavesEmpty) {
  LatencyHistogramStore store;
  store.add(500);
  store.add(7'999);
  store.add(7'500);
  store.add(3'000'000'000'000);
  LatencyHistogram h;
  store.take(h);
  EXPECT_EQ(h.bins[0], 1u);
  EXPECT_EQ(h.bins[7], 2u);
  EXPECT_EQ(h.bins[152], 1u);
  EXPECT_EQ(h.count, 4u);
  EXPECT_EQ(h.max_ns, 3'000'000'000'000u);
  LatencyHistogram again;
  // A leftover count shows that take overwrites the caller's histogram instead of adding to it.
  again.count = 99;
  store.take(again);
  for (uint32_t b : again.bins) EXPECT_EQ(b, 0u);
  EXPECT_EQ(again.count, 0u);
  EXPECT_EQ(again.max_ns, 0u);
}

TEST(LatencyHistogram, ClearEmptiesBinsAndMaximum) {
  LatencyHistogramStore store;
  store.add(12'345);
  store.clear();
  // Read before the take, which would reset the maximum by itself.
  EXPECT_EQ(store.peek_max_ns(), 0u);
  LatencyHistogram h;
  store.take(h);
  EXPECT_EQ(h.count, 0u);
}

TEST(LatencyHistogram, AddingAndTakingNeverAllocate) {
  LatencyHistogramStore store;
  LatencyHistogram h;
  kel::test::AllocationCounter counter;
  for (uint64_t d = 0; d < 100'000; d += 7) store.add(d * 1000);
  store.take(h);
  EXPECT_EQ(counter.count(), 0u);
}

TEST(LatencyHistogram, ConcurrentAddsAndTakesLoseNothing) {
  LatencyHistogramStore store;
  constexpr int kThreads = 4;
  constexpr uint64_t kAdds = 100'000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      // Each thread runs 20 times through 0 to 4,999 us, which puts 20 of its adds in bin 0. The
      // extra t nanoseconds never change the bin but make the largest value 4,999,003 ns, from the
      // last thread.
      for (uint64_t i = 0; i < kAdds; ++i) store.add((i % 5000) * 1000 + uint64_t(t));
      running.fetch_sub(1);
    });
  uint64_t total = 0, max_seen = 0;
  uint64_t per_bin[LatencyHistogram::kBins] = {};
  LatencyHistogram h;
  while (running.load() > 0) {
    store.take(h);
    total += h.count;
    max_seen = std::max(max_seen, h.max_ns);
    for (uint32_t b = 0; b < LatencyHistogram::kBins; ++b) per_bin[b] += h.bins[b];
  }
  for (auto& p : producers) p.join();
  // Adds made after the loop's last take are still in the store, so one more take is needed once
  // the producers are joined; without it the total could fall short of 400,000.
  store.take(h);
  total += h.count;
  max_seen = std::max(max_seen, h.max_ns);
  for (uint32_t b = 0; b < LatencyHistogram::kBins; ++b) per_bin[b] += h.bins[b];
  EXPECT_EQ(total, kThreads * kAdds);
  EXPECT_EQ(max_seen, 4'999'000u + kThreads - 1);
  EXPECT_EQ(per_bin[0], uint64_t(kThreads) * (kAdds / 5000));
}

}  // namespace
