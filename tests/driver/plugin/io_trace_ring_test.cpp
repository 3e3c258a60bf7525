/*
 * Exercises the IO trace ring from both ends: records go in through push and come out one by one
 * through pop, or together through drain_io_trace, which writes them as log lines. The tests cover
 * a full ring, pushing without heap use, and four producers working against one reader. The ring
 * counts the records it refuses, so what was read plus what was dropped must equal what was
 * offered.
 */
#include "driver/plugin/io_trace_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/alloc_counter.h"
#include "tests/support/captured_log.h"

namespace kel::driver {
namespace {

IoTraceRecord record(uint64_t number, uint32_t device = 0) {
  IoTraceRecord r;
  r.kind = IoTraceRecord::Kind::kWriteMixDiscarded;
  r.number = number;
  r.device = device;
  r.frames = 64;
  return r;
}

TEST(IoTraceRing, FullRingDropsNewRecordsAndTheDrainSaysHowMany) {
  auto ring = std::make_unique<IoTraceRing>();
  // Records 0 to 255 fit and 256 to 258 are refused, so the drain reports 3 drops and its last
  // line is IO[255].
  for (uint64_t i = 0; i < IoTraceRing::kCapacity + 3; ++i) ring->push(record(i));
  test::CapturedLog log;
  EXPECT_EQ(drain_io_trace(*ring, log.log()), IoTraceRing::kCapacity);
  std::vector<std::string> lines;
  for (const auto& l : log.lines())
    if (l.rfind("IO", 0) == 0) lines.push_back(l);
  ASSERT_EQ(lines.size(), IoTraceRing::kCapacity + 1);
  EXPECT_EQ(lines[0], "IO trace: 3 records dropped (ring full)");
  EXPECT_EQ(lines[1], "IO[0] WriteMix: no bridge, discarded (64 frames)");
  EXPECT_EQ(lines.back(), "IO[255] WriteMix: no bridge, discarded (64 frames)");
  EXPECT_TRUE(ring->push(record(1000)));  // room again after the drain
}

TEST(IoTraceRing, PushAllocatesNothing) {
  auto ring = std::make_unique<IoTraceRing>();
  test::AllocationCounter counter;
  for (uint64_t i = 0; i < 1000; ++i) ring->push(record(i));
  EXPECT_EQ(counter.count(), 0u);
}

TEST(IoTraceRing, ConcurrentProducersKeepEachThreadsOrderWhileTheReaderDrains) {
  auto ring = std::make_unique<IoTraceRing>();
  constexpr uint32_t kThreads = 4;
  constexpr uint64_t kEach = 5000;
  std::atomic<uint64_t> pushed{0};
  std::atomic<bool> done{false};
  std::vector<uint64_t> last(kThreads, 0);
  std::vector<uint64_t> received(kThreads, 0);
  bool ordered = true;
  std::thread reader([&] {
    IoTraceRecord r;
    for (;;) {
      // The flag is read before the ring is emptied. If it is true, the producers have already
      // joined, so this pass takes whatever is left; reading it afterwards could miss late
      // records.
      const bool finished = done.load();
      while (ring->pop(&r)) {
        if (r.number <= last[r.device] && received[r.device] > 0) ordered = false;
        last[r.device] = r.number;
        ++received[r.device];
      }
      if (finished) break;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> producers;
  for (uint32_t t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (uint64_t i = 1; i <= kEach; ++i)
        if (ring->push(record(i, t))) pushed.fetch_add(1);
    });
  for (auto& p : producers) p.join();
  done.store(true);
  reader.join();
  uint64_t total = 0;
  for (uint64_t n : received) total += n;
  EXPECT_TRUE(ordered);
  EXPECT_EQ(total, pushed.load());
  // The producers make 4 * 5000 = 20000 attempts, and a refused push has to show up in the dropped
  // count.
  EXPECT_EQ(total + ring->take_dropped(), kThreads * kEach);
}

}  // namespace
}  // namespace kel::driver
