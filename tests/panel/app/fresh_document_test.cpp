/*
 * Checks a document source that rebuilds on demand and the thread lane that runs posted jobs. A
 * builder that can be held or made to fail stands behind the document, so the tests decide how
 * long a build lasts and tell builds apart by their number. The lane tests count jobs across
 * start, stop and a second start.
 */
#include "panel/app/fresh_document.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "panel/app/job_lane.h"
#include "tests/support/wait_for.h"

namespace kel::driver {
namespace {

using std::chrono::milliseconds;

// A builder that numbers its builds and, while held, waits to be let go.
class HeldBuilder {
 public:
  std::string build() {
    std::unique_lock<std::mutex> guard(lock_);
    const int number = ++started_;
    changed_.notify_all();
    // Waiting releases the lock, so hold() and started() work during a held build. The number is
    // already taken, so a held build counts as started.
    changed_.wait(guard, [&] { return !held_; });
    if (fail_) throw std::runtime_error("source failed");
    return "document " + std::to_string(number);
  }
  void hold(bool held) {
    std::lock_guard<std::mutex> guard(lock_);
    held_ = held;
    changed_.notify_all();
  }
  void fail(bool fail) {
    std::lock_guard<std::mutex> guard(lock_);
    fail_ = fail;
  }
  int started() {
    std::lock_guard<std::mutex> guard(lock_);
    return started_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int started_ = 0;
  bool held_ = false;
  bool fail_ = false;
};

TEST(FreshDocument, AnAskGetsABuildThatBeganAfterItUnlessThatTakesLongerThanTheWait) {
  HeldBuilder builder;
  FreshDocument document([&] { return builder.build(); }, milliseconds(50));
  EXPECT_EQ(document.get(), std::nullopt) << "not started";
  ASSERT_TRUE(document.start());
  EXPECT_EQ(document.get(), "document 1");
  EXPECT_EQ(document.get(), "document 2") << "every ask is answered by a build that began after it";

  builder.hold(true);
  EXPECT_EQ(document.get(), "document 2") << "a build that hangs: the newest finished one";
  EXPECT_EQ(document.get(), "document 2");
  EXPECT_EQ(builder.started(), 3) << "asks that come while a build runs do not start more";
  // The second held ask came after build 3 began, so build 3 cannot answer it and build 4 follows
  // on release. build() keeps the lock from counting to returning when not held, so reading 4
  // means build 4 is past its fail_ check.
  builder.hold(false);
  ASSERT_TRUE(test::wait_for([&] { return builder.started() == 4; }, milliseconds(5000)));

  builder.fail(true);
  // Documents finished earlier are not given out in place of a failed build.
  EXPECT_EQ(document.get(), std::nullopt) << "a failed build";
  builder.fail(false);
  EXPECT_TRUE(document.get().has_value());
  document.stop();
  EXPECT_EQ(document.get(), std::nullopt) << "stopped";
}

TEST(FreshDocument, TheFirstAskWaitsForTheFirstBuildHoweverLongItTakes) {
  HeldBuilder builder;
  builder.hold(true);
  FreshDocument document([&] { return builder.build(); }, milliseconds(10));
  ASSERT_TRUE(document.start());
  // Written by the asker thread and read here only after join().
  std::optional<std::string> first;
  std::thread asker([&] { first = document.get(); });
  ASSERT_TRUE(test::wait_for([&] { return builder.started() == 1; }, milliseconds(5000)));
  builder.hold(false);
  asker.join();
  EXPECT_EQ(first, "document 1");
}

TEST(JobLane, RunsEveryPostedJobOnItsThreadsAndFinishesThemAtStop) {
  JobLane lane;
  EXPECT_FALSE(lane.post([] {})) << "not started";
  ASSERT_TRUE(lane.start(2));
  std::atomic<int> ran{0};
  const std::thread::id poster = std::this_thread::get_id();
  std::atomic<bool> on_poster{false};
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(lane.post([&] {
      if (std::this_thread::get_id() == poster) on_poster = true;
      ++ran;
    }));
  // An exception leaving a thread function would end the process, so the lane has to catch it.
  ASSERT_TRUE(lane.post([] { throw std::runtime_error("escaped"); }));
  lane.stop();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_FALSE(on_poster.load());
  EXPECT_FALSE(lane.post([] {})) << "stopped";
  ASSERT_TRUE(lane.start(1)) << "started again";
  ASSERT_TRUE(lane.post([&] { ++ran; }));
  lane.stop();
  EXPECT_EQ(ran.load(), 101);
}

}  // namespace
}  // namespace kel::driver
