/*
 * Runs small real programs through run_process_posix and checks the returned status and the files
 * used for input and output. A normal exit returns its own code, while a failed start and death by
 * signal both give -1.
 */
#include "modules/run_process_posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace kel::modules {
namespace {

TEST(RunProcessPosixTest, ExitStatusesAndFailures) {
  kel::test::TempDir dir;
  const std::string out = dir.file("out");
  EXPECT_EQ(run_process_posix({}, "", out), -1);
  EXPECT_EQ(run_process_posix({dir.file("no-such-program")}, "", out), -1);
  EXPECT_EQ(run_process_posix({"true"}, "", out), -1);  // no PATH search
  EXPECT_EQ(run_process_posix({"/bin/sh", "-c", "exit 3"}, "", out), 3);
  // A killed shell has no exit code, so the result is -1, not the 137 a shell would report.
  EXPECT_EQ(run_process_posix({"/bin/sh", "-c", "kill -9 $$"}, "", out), -1);
}

TEST(RunProcessPosixTest, StreamsGoThroughTheFiles) {
  kel::test::TempDir dir;
  const std::string out = dir.file("out");
  // Old content longer than the new output shows that the file is truncated first.
  ASSERT_TRUE(kel::test::write_file(out, std::string(10000, 'o')));
  EXPECT_EQ(run_process_posix({"/bin/sh", "-c", "echo out; echo err >&2"}, "", out), 0);
  EXPECT_EQ(kel::test::read_file(out), "out\nerr\n");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // With no input path cat must see end of file at once, or it would wait.
  EXPECT_EQ(run_process_posix({"/bin/cat"}, "", dir.file("fresh")), 0);
  EXPECT_EQ(kel::test::read_file(dir.file("fresh")), "");
  ASSERT_EQ(::stat(dir.file("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(kel::test::write_file(dir.file("in"), std::string("line one\nline two\n")));
  EXPECT_EQ(run_process_posix({"/bin/cat"}, dir.file("in"), out), 0);
  EXPECT_EQ(kel::test::read_file(out), "line one\nline two\n");
  EXPECT_EQ(run_process_posix({"/bin/cat"}, dir.file("missing-input"), out), -1);
}

}  // namespace
}  // namespace kel::modules
