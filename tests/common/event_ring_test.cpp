/*
 * Checks the event ring as a bounded queue between a pushing and a taking side, together with the
 * helpers that classify event kinds. The single-threaded tests push known values and compare what
 * take() hands back, so order, fill level and drop count can be predicted exactly. A push into a
 * full ring fails and raises a counter that take_dropped() returns and resets. The threaded test
 * cannot predict drops, so it balances records received plus records dropped against records
 * pushed.
 */
#include "common/audio/event_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/alloc_counter.h"

namespace {

using kel::driver::EventRecord;
using kel::driver::EventRing;

TEST(EventRing, RecordsComeOutInOrderAcrossManyWraps) {
  EventRing ring;
  std::vector<EventRecord> out(EventRing::kCapacity);
  uint32_t next = 0;
  for (int round = 0; round < 20; ++round) {
    // next runs on across the rounds, so the 20 × 700 = 14,000 values form one sequence and a
    // record lost or repeated at a wrap breaks the comparisons after it.
    for (int i = 0; i < 700; ++i) ASSERT_TRUE(ring.push(6, next + uint32_t(i), int64_t(next + i) * 10));
    EXPECT_EQ(ring.fill(), 700u);
    size_t got = 0;
    // 700 is ten chunks of 64 and one of 60, so the last take() returns fewer records than asked
    // for.
    while (got < 700) {
      const size_t n = ring.take(out.data(), 64);
      ASSERT_GT(n, 0u);
      for (size_t k = 0; k < n; ++k) {
        EXPECT_EQ(out[k].value, next);
        EXPECT_EQ(out[k].t_ns, int64_t(next) * 10);
        EXPECT_EQ(out[k].kind, 6);
        EXPECT_EQ(out[k].reserved, 0);
        ++next;
      }
      got += n;
    }
    EXPECT_EQ(ring.fill(), 0u);
  }
  EXPECT_EQ(ring.take_dropped(), 0u);
}

TEST(EventRing, FullRingDropsAndCountsUntilTaken) {
  EventRing ring;
  // Every one of the kCapacity pushes must succeed: the ring gives up no slot to tell full from
  // empty.
  for (uint32_t i = 0; i < EventRing::kCapacity; ++i) ASSERT_TRUE(ring.push(1, i, 0));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(ring.push(1, 9999, 0));
  EXPECT_EQ(ring.fill(), EventRing::kCapacity);
  EXPECT_EQ(ring.take_dropped(), 5u);
  EXPECT_EQ(ring.take_dropped(), 0u);
  // The oldest records survive; the dropped ones never appear.
  EventRecord r[2];
  ASSERT_EQ(ring.take(r, 2), 2u);
  EXPECT_EQ(r[0].value, 0u);
  EXPECT_EQ(r[1].value, 1u);
  EXPECT_TRUE(ring.push(1, 7, 0));
  std::vector<EventRecord> rest(EventRing::kCapacity);
  ASSERT_EQ(ring.take(rest.data(), rest.size()), EventRing::kCapacity - 1);
  EXPECT_EQ(rest[EventRing::kCapacity - 2].value, 7u);
  EXPECT_EQ(ring.take(rest.data(), rest.size()), 0u);
}

TEST(EventRing, PushWithoutTimeStampsTheWallClock) {
  EventRing ring;
  ring.push(3, 1);
  EventRecord r;
  ASSERT_EQ(ring.take(&r, 1), 1u);
  // The bound is 1.6e18 ns since 1970, a moment in 2020; a clock that counts from boot would fall
  // far below it.
  EXPECT_GT(r.t_ns, int64_t(1'600'000'000) * 1'000'000'000);
}

TEST(EventRing, PushingNeverAllocates) {
  EventRing ring;
  kel::test::AllocationCounter counter;
  for (int i = 0; i < 3000; ++i) ring.push(2, uint32_t(i));
  EventRecord r[64];
  ring.take(r, 64);
  EXPECT_EQ(counter.count(), 0u);
}

TEST(EventRing, KindNamesAndIncidentWorthiness) {
  struct Case {
    uint16_t kind;
    uint32_t value;
    const char* name;
    bool worthy;
  };
  // Kind 3 appears twice because its value decides: 0 is not worthy, 1 is.
  const Case cases[] = {
      {0, 1, "unknown", false},         {1, 0, "host_skip", true},       {2, 5, "input_underrun", true},
      {3, 0, "trim", false},            {3, 1, "trim", true},            {4, 2, "rebase", true},
      {5, 9, "margin_growth", true},    {6, 100, "rx_pause", true},      {7, 100, "tx_pause", true},
      {8, 1, "unknown", false},         {12, 1, "unknown", false},       {15, 1, "unknown", false},
      {16, 1, "conceal_start", false},  {17, 1, "conceal_end", false},   {18, 1, "target_growth", false},
      {19, 1, "dma_underrun", false},   {20, 1, "capture_xrun", false},  {21, 1, "capture_gap", false},
      {22, 1, "conceal_ring", false},   {23, 1, "conceal_alsa", false},  {24, 1, "conceal_rx_age", false},
      {25, 1, "unknown", false},        {31, 1, "unknown", false},       {32, 5, "dropped", false},
      {33, 1, "unknown", false},        {65535, 1, "unknown", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(kel::driver::event_kind_name(c.kind)), c.name) << c.kind;
    EXPECT_EQ(kel::driver::is_incident_worthy(c.kind, c.value), c.worthy) << c.kind << "/" << c.value;
  }
}

TEST(EventRing, ConcurrentProducerAndConsumerKeepOrderAndLoseNothingUncounted) {
  EventRing ring;
  constexpr uint32_t kEvents = 200'000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (uint32_t i = 0; i < kEvents; ++i) ring.push(5, i, int64_t(i));
    done.store(true);
  });
  uint64_t received = 0;
  int64_t last = -1;
  bool ordered = true;
  EventRecord chunk[64];
  for (;;) {
    // done is read before draining. If it is already true, no push can follow, so the drain below
    // reaches the last record; read afterwards, it could miss records pushed in between.
    const bool finished = done.load();
    size_t n;
    while ((n = ring.take(chunk, 64)) != 0) {
      for (size_t k = 0; k < n; ++k) {
        // Gaps are allowed, since a full ring drops, but values must rise. The time equals the
        // value in each push, so a mismatch reveals a record mixed from two writes.
        if (int64_t(chunk[k].value) <= last || chunk[k].t_ns != int64_t(chunk[k].value)) ordered = false;
        last = chunk[k].value;
      }
      received += n;
    }
    if (finished) break;
  }
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(received + ring.take_dropped(), kEvents);
}

}  // namespace
