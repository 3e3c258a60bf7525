// The two sequence-protected values of the bridge with two writers and a reader at once: a reader
// never sees fields of two different writes, and no write is lost or doubled in the count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "driver/bridge/published_rate_estimate.h"
#include "driver/bridge/published_send_window.h"

namespace kel::driver {
namespace {

constexpr uint64_t kWritesPerWriter = 200000;

// Writer w publishes the values n = w, w + 2, w + 4, ...: writer 0 the even ones, writer 1 the odd.
RateEstimate estimate_of(uint64_t n) {
  RateEstimate e;
  e.rate_ppb = double(n);
  e.usable = (n & 1u) != 0;
  e.raw_ppb = double(n) * 2.0;
  e.spread = double(n) * 3.0;
  e.jitter_ns = double(n) * 4.0;
  e.points = n;
  return e;
}

bool consistent(const RateEstimate& e) {
  const double n = double(e.points);
  return e.rate_ppb == n && e.usable == ((e.points & 1u) != 0) && e.raw_ppb == n * 2.0 && e.spread == n * 3.0 &&
         e.jitter_ns == n * 4.0;
}

TEST(PublishedValuesConcurrent, RateEstimateFromTwoWritersIsAlwaysReadWhole) {
  PublishedRateEstimate published;
  std::atomic<int> writers_left{2};
  std::vector<std::thread> writers;
  for (uint64_t w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (uint64_t i = 0; i < kWritesPerWriter; ++i) published.publish(estimate_of(w + 2 * i));
      writers_left.fetch_sub(1);
    });
  }
  uint64_t torn = 0, reads = 0;
  while (writers_left.load() > 0) {
    if (!consistent(published.read())) ++torn;
    ++reads;
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
  EXPECT_TRUE(consistent(published.read()));
  EXPECT_EQ(published.updates(), 2 * kWritesPerWriter);
}

TEST(PublishedValuesConcurrent, SendWindowFromTwoWritersIsAlwaysReadWhole) {
  // The receive thread publishes and waits its turn; the IO thread only tries, a bounded number of
  // times, and counts what it got in.
  PublishedSendWindow published;
  std::atomic<int> writers_left{2};
  std::atomic<uint64_t> io_published{0};
  std::thread receive([&] {
    for (uint64_t i = 0; i < kWritesPerWriter; ++i) published.publish(2 * i, false);
    writers_left.fetch_sub(1);
  });
  std::thread io([&] {
    // A try fails only while the other writer is inside; keep going until a share has gone in
    // (the receive thread may be preempted inside its write for a whole time slice).
    for (uint64_t i = 0; i < kWritesPerWriter || io_published.load() < 1000; ++i) {
      if (published.try_publish(2 * i + 1, true, 4)) io_published.fetch_add(1);
      else std::this_thread::yield();
    }
    writers_left.fetch_sub(1);
  });
  uint64_t torn = 0, reads = 0;
  while (writers_left.load() > 0) {
    const PublishedSendWindow::Snapshot s = published.read();
    if (s.valid != ((s.word & 1u) != 0)) ++torn;
    ++reads;
  }
  receive.join();
  io.join();
  EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
  EXPECT_GE(io_published.load(), 1000u);
  EXPECT_EQ(published.sequence(), 2 * (kWritesPerWriter + io_published.load()));
}

}  // namespace
}  // namespace kel::driver
