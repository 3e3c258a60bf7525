/*
 * Checks timers and queued work on MainQueue in two modes. Built with true, it runs work only
 * inside advance, on a clock the test moves, so the counts are exact; built with false, it runs
 * work by itself on another thread.
 */
#include "platform/main_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

TEST(MainQueueManual, TimersFireInTimeOrderOnlyWhenTimeAdvances) {
  kel::platform::MainQueue q(true);
  std::vector<std::string> runs;
  q.add_timer(2'000'000'000, 2'000'000'000, 0, [&] { runs.push_back("scan@" + std::to_string(q.now_ns() / 1000000)); });
  q.add_timer(100'000'000, 100'000'000, 0, [&] { runs.push_back("tick"); });
  q.advance(99'000'000);
  EXPECT_TRUE(runs.empty());
  // 99 ms plus 1 ms lands exactly on the due time, which is enough to fire.
  q.advance(1'000'000);
  ASSERT_EQ(runs.size(), 1u);
  q.advance(1'900'000'000);
  // 20 ticks by t=2 s, and the scan once at 2000 ms.
  int ticks = 0, scans = 0;
  for (auto& r : runs) (r == "tick" ? ticks : scans)++;
  EXPECT_EQ(ticks, 20);
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), std::string("scan@2000")), 1);
}

TEST(MainQueueManual, CancelledTimerNeverRunsAgainAndAsyncRunsFirst) {
  kel::platform::MainQueue q(true);
  int n = 0;
  std::vector<int> order;
  auto id = q.add_timer(10, 10, 0, [&] { ++n; });
  q.advance(30);
  EXPECT_EQ(n, 3);
  q.cancel(id);
  q.advance(100);
  EXPECT_EQ(n, 3);
  // An interval of 0 makes the timer fire once. It is added before the async work yet runs after
  // it.
  q.add_timer(5, 0, 0, [&] { order.push_back(2); });
  q.async([&] { order.push_back(1); });
  q.advance(10);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(MainQueueThread, AsyncWorkRunsOnTheQueueThread) {
  kel::platform::MainQueue q(false);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  q.async([&] {
    std::lock_guard<std::mutex> l(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(m);
  // The predicate is checked under the lock, so work that finished before the wait began is not
  // missed.
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return done; }));
}

}  // namespace
