/*
 * Runs background jobs through start_job and watches them through the one flash_state() record
 * that the whole process shares. A job reports with set_progress and ends through finish_job or a
 * thrown exception; the tests read the result from copies taken under the state's mutex. Because
 * the record outlives a test, those that start jobs first wait until nothing runs. The last test
 * checks how the platform settings choose the temporary folder.
 */
#include "panel/flash/flash_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace kel::driver::flash {
namespace {

struct Snapshot {
  bool running;
  std::string kind, stage, error, message;
  uint64_t done, total;
  std::vector<std::string> written;
};

// Copies the fields under one lock, so they belong to the same moment and can be compared after
// the mutex is released.
Snapshot snapshot() {
  FlashState& s = flash_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return {s.running, s.kind, s.stage, s.error, s.message, s.done, s.total, s.written};
}

// Waits (bounded) until no job runs.
bool wait_idle() {
  // 2000 rounds of 5 ms give a job about 10 seconds before the wait returns false.
  for (int i = 0; i < 2000; ++i) {
    if (!snapshot().running) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(FlashState, ASecondStartWhileAJobRunsIsRefusedAndTheFirstKeepsItsStateAndOutcome) {
  ASSERT_TRUE(wait_idle());
  std::promise<void> release;
  // The job blocks on this future, so it is certainly still running at the second start. It is
  // shared because std::function needs a copyable callable.
  std::shared_future<void> released = release.get_future().share();
  std::string error = "x";
  ASSERT_TRUE(start_job("disk_update", [released] {
    set_progress(5, 10, "write_files");
    released.wait();
    finish_job("", "flash_updated", {"a", "version.json"});
  }, &error));
  EXPECT_TRUE(error.empty());
  // start_job may return before the new thread reaches set_progress, so poll until the stage
  // appears.
  for (int i = 0; i < 2000 && snapshot().stage.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bool second_ran = false;
  EXPECT_FALSE(start_job("pick", [&] { second_ran = true; }, &error));
  // A refusal because of a running job leaves the error empty, unlike a thread that fails to
  // start, which fills it.
  EXPECT_TRUE(error.empty());
  Snapshot during = snapshot();
  EXPECT_TRUE(during.running);
  EXPECT_EQ(during.kind, "disk_update");
  EXPECT_EQ(during.stage, "write_files");
  release.set_value();
  ASSERT_TRUE(wait_idle());
  EXPECT_FALSE(second_ran);
  const Snapshot after = snapshot();
  EXPECT_EQ(after.kind, "disk_update");
  EXPECT_EQ(after.stage, "write_files");
  EXPECT_EQ(after.done, 5u);
  EXPECT_EQ(after.total, 10u);
  EXPECT_EQ(after.message, "flash_updated");
  EXPECT_EQ(after.error, "");
  EXPECT_EQ(after.written, (std::vector<std::string>{"a", "version.json"}));

  // The next start clears the kept outcome.
  std::promise<void> release2;
  std::shared_future<void> released2 = release2.get_future().share();
  ASSERT_TRUE(start_job("reboot", [released2] { released2.wait(); finish_job("нет", "", {}); }));
  during = snapshot();
  EXPECT_TRUE(during.running);
  EXPECT_EQ(during.stage, "");
  EXPECT_EQ(during.message, "");
  EXPECT_TRUE(during.written.empty());
  EXPECT_EQ(during.done + during.total, 0u);
  release2.set_value();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(snapshot().error, "нет");
}

TEST(FlashState, AStandardExceptionEndsTheJobWithItsText) {
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(start_job("box", [] {
    set_progress(1, 2, "inflate");
    throw std::runtime_error("json broke");
  }));
  ASSERT_TRUE(wait_idle());
  const Snapshot s = snapshot();
  EXPECT_EQ(s.error, "внутренняя ошибка: json broke");
  EXPECT_EQ(s.message, "");
  EXPECT_TRUE(s.written.empty());
  EXPECT_EQ(s.stage, "inflate");
}

TEST(FlashState, AThreadThatCannotStartLeavesTheStateIdleWithTheReason) {
  ASSERT_TRUE(wait_idle());
  bool ran = false;
  std::string error;
  // Stands in for thread creation: it drops the job without calling it and reports a reason.
  const JobThreadStarter refuse = [](std::function<void()>, std::string* why) {
    *why = "Resource temporarily unavailable";
    return false;
  };
  EXPECT_FALSE(start_job("disk_full", [&] { ran = true; }, refuse, &error));
  EXPECT_EQ(error, "Resource temporarily unavailable");
  const Snapshot s = snapshot();
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(ran);
  // The failed start still records its kind, and the state's error carries a prefix that the
  // caller's string lacks.
  EXPECT_EQ(s.kind, "disk_full");
  EXPECT_EQ(s.error, "внутренняя ошибка: Resource temporarily unavailable");
  // And the next job can start.
  ASSERT_TRUE(start_job("pick", [] { finish_job("", "pick_cancelled", {}); }));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(snapshot().message, "pick_cancelled");
}

TEST(FlashState, TempDirIsTheTablesFolderElseTheUsersPrivateOne) {
  Platform p;
  p.temp_dir = "/some/where";
  set_platform(p);
  EXPECT_EQ(temp_dir(), std::filesystem::path("/some/where"));
  // Default settings select the fallback, and also stop /some/where from leaking into later tests.
  set_platform(Platform{});
  const std::filesystem::path fallback = temp_dir();
  EXPECT_FALSE(fallback.empty());
  EXPECT_NE(fallback, std::filesystem::path("/tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(fallback));
}

}  // namespace
}  // namespace kel::driver::flash
