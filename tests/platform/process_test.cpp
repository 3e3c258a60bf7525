#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace kel::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(RunProcess, ReturnsExitStatusWithOutputAndErrorsInOnePipe) {
  ProcessResult r = run_process({"/bin/sh", "-c", "echo out; echo err >&2; echo more; exit 3"}, milliseconds(20000));
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.succeeded());
  EXPECT_EQ(r.output, "out\nerr\nmore\n");
}

TEST(RunProcess, ArgumentsReachTheProgramUninterpreted) {
  ProcessResult r = run_process({"/bin/echo", "$HOME;", "`id`", "a b"}, milliseconds(20000));
  ASSERT_TRUE(r.succeeded()) << r.error;
  EXPECT_EQ(r.output, "$HOME; `id` a b\n");
}

TEST(RunProcess, StandardInputTextIsReadWholeAndTheNullDeviceOtherwise) {
  const std::string big(300000, 'x');  // larger than a pipe holds: no deadlock between input and output
  ProcessOptions options;
  options.stdin_text = big;
  ProcessResult r = run_process({"/bin/cat"}, milliseconds(20000), options);
  ASSERT_TRUE(r.succeeded()) << r.error;
  EXPECT_EQ(r.output, big);
  ProcessResult empty = run_process({"/bin/cat"}, milliseconds(20000));
  ASSERT_TRUE(empty.succeeded());
  EXPECT_EQ(empty.output, "");
}

TEST(RunProcess, OutputBeyondTheCapIsDroppedWhileTheChildRunsToItsEnd) {
  ProcessOptions options;
  options.stdin_text = std::string(100000, 'y');
  options.output_cap = 1000;
  ProcessResult r = run_process({"/bin/cat"}, milliseconds(20000), options);
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(r.output, std::string(1000, 'y'));
  EXPECT_TRUE(r.output_truncated);
}

TEST(RunProcess, TimeLimitKillsTheChildAndWhatItStarted) {
  const auto start = Clock::now();
  ProcessResult r = run_process({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, milliseconds(300));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_status, -1);
  EXPECT_EQ(r.signal, SIGKILL);
  const pid_t grandchild = static_cast<pid_t>(std::stol(r.output));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(RunProcess, ReturnsWhenTheChildEndsEvenWhileADescendantHoldsThePipe) {
  const auto start = Clock::now();
  ProcessResult r = run_process({"/bin/sh", "-c", "sleep 8 & echo done"}, milliseconds(20000));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.output, "done\n");
}

TEST(RunProcess, ReportsTheSignalThatEndedTheChild) {
  ProcessResult r = run_process({"/bin/sh", "-c", "kill -TERM $$"}, milliseconds(20000));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.exit_status, -1);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, EnvironmentAndWorkingFolderAreTheCallers) {
  ProcessOptions options;
  options.clear_env = true;
  options.env = {"KEL_A=1", "KEL_B=two words"};
  ProcessResult env = run_process({"/usr/bin/env"}, milliseconds(20000), options);
  ASSERT_TRUE(env.succeeded());
  EXPECT_EQ(env.output, "KEL_A=1\nKEL_B=two words\n");

  test::ScopedEnv home("KEL_PROCESS_TEST_VAR", "inherited");
  ProcessOptions replace;
  replace.env = {"KEL_PROCESS_TEST_VAR=replaced"};
  ProcessResult r = run_process({"/bin/sh", "-c", "echo $KEL_PROCESS_TEST_VAR"}, milliseconds(20000), replace);
  EXPECT_EQ(r.output, "replaced\n");

  test::TempDir dir;
  ProcessOptions in_dir;
  in_dir.working_dir = dir.path();
  ProcessResult pwd = run_process({"/bin/pwd"}, milliseconds(20000), in_dir);
  EXPECT_EQ(pwd.output, dir.path() + "\n");
}

TEST(RunProcess, AProgramThatCannotStartIsNoExitStatus) {
  ProcessResult missing = run_process({"/nonexistent/program"}, milliseconds(20000));
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.error.empty());
  EXPECT_EQ(missing.exit_status, -1);
  ProcessResult by_name = run_process({"sh", "-c", "true"}, milliseconds(20000));  // no PATH lookup
  EXPECT_FALSE(by_name.started);
  ProcessResult none = run_process({}, milliseconds(20000));
  EXPECT_FALSE(none.started);
  EXPECT_FALSE(none.error.empty());
}

}  // namespace
}  // namespace kel::platform
