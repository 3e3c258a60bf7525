/*
 * Runs small system programs through two runners and checks what the parent gets back. run_process
 * captures output in memory and reports through a ProcessResult, where exit status, signal and
 * time-out are separate facts. run_process_with_files sends output to a file and returns a single
 * int, with -1 for a run that gave no exit status. The 20 second limit in most cases only guards
 * against a hang. Cases about time set limits of 200 or 300 ms and bound the elapsed time on a
 * steady clock.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace kel::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The order out, err, more survives only because both streams share one pipe; two pipes would lose
// the order between them. A non-zero status still counts as started, but not as succeeded.
TEST(RunProcess, ReturnsExitStatusWithOutputAndErrorsInOnePipe) {
  ProcessResult r = run_process({"/bin/sh", "-c", "echo out; echo err >&2; echo more; exit 3"}, milliseconds(20000));
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.succeeded());
  EXPECT_EQ(r.output, "out\nerr\nmore\n");
}

// A shell would expand $HOME, run id and end the command at the semicolon. echo gets each vector
// element as one argument and joins them with single blanks, so "a b" arrives unsplit.
TEST(RunProcess, ArgumentsReachTheProgramUninterpreted) {
  ProcessResult r = run_process({"/bin/echo", "$HOME;", "`id`", "a b"}, milliseconds(20000));
  ASSERT_TRUE(r.succeeded()) << r.error;
  EXPECT_EQ(r.output, "$HOME; `id` a b\n");
}

TEST(RunProcess, StandardInputTextIsReadWholeAndTheNullDeviceOtherwise) {
  const std::string big(300000, 'x');  // larger than a pipe holds: no deadlock between input and output
  ProcessOptions options;
  options.stdin_text = big;
  // cat writes while it still reads, so the parent has to feed input and drain output in turns.
  // Writing all 300000 bytes first would block both sides once the two pipes were full.
  ProcessResult r = run_process({"/bin/cat"}, milliseconds(20000), options);
  ASSERT_TRUE(r.succeeded()) << r.error;
  EXPECT_EQ(r.output, big);
  // With no stdin_text cat meets end of file at once. If it inherited the test's own input, it
  // could wait there until the time limit.
  ProcessResult empty = run_process({"/bin/cat"}, milliseconds(20000));
  ASSERT_TRUE(empty.succeeded());
  EXPECT_EQ(empty.output, "");
}

TEST(RunProcess, OutputBeyondTheCapIsDroppedWhileTheChildRunsToItsEnd) {
  ProcessOptions options;
  // 100000 bytes are more than a pipe usually holds, so a parent that stopped reading at the cap
  // of 1000 would leave cat blocked, and one that closed the pipe would end it with SIGPIPE.
  // Success therefore shows that the surplus is read and dropped.
  options.stdin_text = std::string(100000, 'y');
  options.output_cap = 1000;
  ProcessResult r = run_process({"/bin/cat"}, milliseconds(20000), options);
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(r.output, std::string(1000, 'y'));
  EXPECT_TRUE(r.output_truncated);
}

TEST(RunProcess, TimeLimitKillsTheChildAndWhatItStarted) {
  const auto start = Clock::now();
  // The shell prints the process id of its background sleep, which lets the test look for that
  // grandchild later. The wait keeps the shell itself alive past the 300 ms limit.
  ProcessResult r = run_process({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, milliseconds(300));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_status, -1);
  EXPECT_EQ(r.signal, SIGTERM);
  const pid_t grandchild = static_cast<pid_t>(std::stol(r.output));
  bool gone = false;
  // Signal 0 delivers nothing and only asks whether the process exists. A killed grandchild keeps
  // its id until its new parent reaps it, so the check is repeated for up to 200 x 10 ms = 2 s.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(RunProcess, ReturnsWhenTheChildEndsEvenWhileADescendantHoldsThePipe) {
  const auto start = Clock::now();
  // The background sleep inherits the pipe, so end of file comes only after 8 s. Returning within
  // 6 s means the runner goes by the end of its direct child, yet still collects what was written
  // before.
  ProcessResult r = run_process({"/bin/sh", "-c", "sleep 8 & echo done"}, milliseconds(20000));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.output, "done\n");
}

TEST(RunProcess, ReportsTheSignalThatEndedTheChild) {
  // $$ is the shell's own id, so it ends itself. The signal is the same SIGTERM that a time-out
  // gives, and only timed_out tells the two apart.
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
  // env prints the whole environment it was given, so the exact comparison also proves that
  // nothing was inherited.
  ProcessResult env = run_process({"/usr/bin/env"}, milliseconds(20000), options);
  ASSERT_TRUE(env.succeeded());
  EXPECT_EQ(env.output, "KEL_A=1\nKEL_B=two words\n");

  // Without clear_env the child inherits the parent's variables, and an entry in env must win over
  // an inherited one of the same name.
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

// A program that never ran is told apart by started, not by an invented status such as the 127 a
// shell would give. An empty argument vector fails in the same way and also carries an error text.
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

TEST(RunProcess, AChildThatIgnoresTheEndRequestIsKilledAfterTheGrace) {
  ProcessOptions options;
  options.kill_grace = milliseconds(200);
  // The empty trap makes the shell ignore SIGTERM, so the request at 300 ms has no effect and
  // SIGKILL follows after the 200 ms grace, about 500 ms in. The reported signal is the one that
  // really ended the child.
  ProcessResult r = run_process({"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"},
                                milliseconds(300), options);
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exit_status, -1);
}

// One row of the file runner's table: what runs, with which input, and what it must give.
struct FileRunCase {
  const char* what;
  std::vector<std::string> argv;
  std::string input;  // "" the null device, "missing" a path that does not exist, else file content
  // Expected return value: 0 to 255 is the program's own status, while -1 covers a failed start, a
  // missing input file and death by a signal. Status 255 must therefore not turn into -1.
  int status;
  std::string output;  // expected content of the output file ("*" not checked)
};

TEST(RunProcessWithFiles, Table) {
  test::TempDir dir;
  const std::vector<FileRunCase> cases = {
      {"empty vector", {}, "", -1, "*"},
      {"missing program", {dir.file("no-such-program")}, "", -1, "*"},
      {"no PATH search", {"true"}, "", -1, "*"},
      {"exit 3", {"/bin/sh", "-c", "exit 3"}, "", 3, ""},
      {"exit 255 is a status", {"/bin/sh", "-c", "exit 255"}, "", 255, ""},
      {"signal", {"/bin/sh", "-c", "kill -9 $$"}, "", -1, ""},
      {"empty input path is the null device", {"/bin/cat"}, "", 0, ""},
      {"missing input path", {"/bin/cat"}, "missing", -1, "*"},
      {"input from the file", {"/bin/cat"}, "line one\nline two\n", 0, "line one\nline two\n"},
      {"both streams", {"/bin/sh", "-c", "echo out; echo err >&2; echo more"}, "", 0, "out\nerr\nmore\n"},
  };
  for (const FileRunCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir.file("out");
    // Every row reuses the same output path. The 5000 old bytes exceed any expected output, so a
    // file that was not truncated would show a tail of them.
    ASSERT_TRUE(test::write_file(out, std::string(5000, 'o')));  // an older, longer output
    std::string in;
    if (c.input == "missing") {
      in = dir.file("missing-input");
    } else if (!c.input.empty()) {
      in = dir.file("in");
      ASSERT_TRUE(test::write_file(in, c.input));
    }
    EXPECT_EQ(run_process_with_files(c.argv, in, out, milliseconds(20000)), c.status);
    if (c.output != "*") {
      EXPECT_EQ(test::read_file(out), c.output);
    }
  }
}

TEST(RunProcessWithFiles, OutputIsCreatedPrivateWhateverTheUmaskAndNeverThroughALink) {
  test::TempDir dir;
  struct stat st {};
  // The umask is taken off the mode given when a file is created: 0600 under umask 0777 would
  // leave 0. The result must be 0600 under all three masks.
  for (mode_t mask : {mode_t(0), mode_t(0077), mode_t(0777)}) {
    // The umask belongs to the whole process, so it is put back right after the run, before any
    // check can leave the test early.
    const mode_t old = ::umask(mask);
    const std::string out = dir.file("out-" + std::to_string(mask));
    const int status = run_process_with_files({"/bin/sh", "-c", "echo hi"}, "", out, milliseconds(20000));
    ::umask(old);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "umask " << mask;
    EXPECT_EQ(test::read_file(out), "hi\n");
  }
  const std::string open_file = dir.file("open");
  ASSERT_TRUE(test::write_file(open_file, "old"));
  // An existing file keeps its mode when it is merely reopened, so the runner has to tighten 0644
  // to 0600 as well as empty the file.
  ASSERT_EQ(::chmod(open_file.c_str(), 0644), 0);
  EXPECT_EQ(run_process_with_files({"/bin/true"}, "", open_file, milliseconds(20000)), 0);
  ASSERT_EQ(::stat(open_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::read_file(open_file), "");

  const std::string target = dir.file("target");
  ASSERT_TRUE(test::write_file(target, "keep"));
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
  // The run must fail before the link's target is opened for truncation; otherwise "keep" would be
  // lost even if nothing were written.
  EXPECT_EQ(run_process_with_files({"/bin/sh", "-c", "echo over"}, "", dir.file("link"), milliseconds(20000)), -1);
  EXPECT_EQ(test::read_file(target), "keep");
}

TEST(RunProcessWithFiles, ASleeperIsEndedAtTheTimeLimit) {
  test::TempDir dir;
  const auto start = Clock::now();
  EXPECT_EQ(run_process_with_files({"/bin/sleep", "30"}, "", dir.file("out"), milliseconds(200)), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST(RunProcessWithFiles, TheChildHoldsNoDescriptorOfTheParent) {
  test::TempDir dir;
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);  // no close-on-exec, as a careless caller leaves it
  ASSERT_GE(sock, 0);
  const int device = ::open("/dev/zero", O_RDONLY);  // stands for the raw card descriptor
  ASSERT_GE(device, 0);
  const std::string out = dir.file("fds");
  // /proc/self is resolved by ls, so the listing shows the descriptors of the child and not those
  // of the test.
  EXPECT_EQ(run_process_with_files({"/bin/ls", "/proc/self/fd"}, "", out, milliseconds(20000)), 0);
  ::close(sock);
  ::close(device);
  // ls itself opens the listed folder as one more descriptor, so 0, 1, 2 and that one.
  std::string listed = test::read_file(out);
  int count = 0;
  // ls writes one name per line when its output is not a terminal, so newlines count descriptors.
  // Inheriting both sock and device would give 6 instead of 4.
  for (char c : listed) count += c == '\n';
  EXPECT_EQ(count, 4) << listed;
}

}  // namespace
}  // namespace kel::platform
