/*
 * Reads a table of directory entries with a limit of 5 bytes and checks status, output and refusal
 * text together. An empty text with kNotOpened means the entry does not exist, so a caller can
 * tell a missing file from one that was refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/fs/safe_file.h"
#include "tests/support/temp_dir.h"

namespace {

using kel::fs::ReadStatus;
using kel::test::TempDir;

TEST(SafeFileRead, RefusalSaysWhyAndAMissingFileSaysNothing) {
  TempDir dir;
  ASSERT_TRUE(kel::test::write_file(dir.file("ok"), "hello"));
  ASSERT_EQ(::symlink(dir.file("ok").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  // One byte over the limit of 5, while "ok" has exactly 5 bytes and is accepted.
  ASSERT_TRUE(kel::test::write_file(dir.file("big"), std::string(6, 'x')));
  struct Case {
    const char* name;
    ReadStatus status;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"ok", ReadStatus::kOk, ""},
      {"missing", ReadStatus::kNotOpened, ""},
      {"link", ReadStatus::kNotOpened, "a symbolic link"},
      {"folder", ReadStatus::kNotOpened, "not a regular file"},
      {"fifo", ReadStatus::kNotOpened, "not a regular file"},
      {"big", ReadStatus::kTooLarge, "larger than 5 bytes"},
  };
  for (const Case& c : cases) {
    // Both start as "stale", so the empty strings expected below show that the call cleared them.
    std::string out = "stale";
    std::string why = "stale";
    EXPECT_EQ(kel::fs::read_regular_file(dir.file(c.name), 5, out, &why), c.status) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    EXPECT_EQ(out, c.status == ReadStatus::kOk ? "hello" : "") << c.name;
  }
}

}  // namespace
