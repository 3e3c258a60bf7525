/*
 * Exercises one bounded reader and two ways of writing a file against real entries in a temporary
 * directory. The atomic write puts a new file in place of the old name, so a failure leaves the
 * old contents and a link is replaced, not followed. The in-place write keeps the same inode and
 * refuses links and missing files. Results are checked through the file system itself: contents,
 * directory listing, mode bits and inode number.
 */
#include "common/fs/safe_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using kel::fs::AtomicWriteOptions;
using kel::fs::AtomicWriteStep;
using kel::fs::ReadStatus;
using kel::fs::read_regular_file;
using kel::fs::write_file_atomically;
using kel::test::read_file;
using kel::test::TempDir;
using kel::test::write_file;

// Names come back in the order readdir gives them, unsorted, so compare the result directly only
// when one entry is expected. A directory that cannot be opened gives an empty list.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

TEST(SafeFileRead, ReadsOnlyRegularFilesNotThroughLinksAndWithinTheLimit) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("ok"), "hello"));
  ASSERT_EQ(::symlink(dir.file("ok").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  // Nothing ever opens the other end of this FIFO, so a plain blocking open for reading would hang
  // the test instead of failing it.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  ASSERT_TRUE(write_file(dir.file("big"), std::string(6, 'x')));

  std::string out;
  EXPECT_EQ(read_regular_file(dir.file("ok"), 5, out), ReadStatus::kOk);
  EXPECT_EQ(out, "hello");
  EXPECT_EQ(read_regular_file(dir.file("link"), 5, out), ReadStatus::kNotOpened);
  // out still held "hello" from the read before, so a refused read must clear it.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(read_regular_file(dir.file("folder"), 5, out), ReadStatus::kNotOpened);
  EXPECT_EQ(read_regular_file(dir.file("fifo"), 5, out), ReadStatus::kNotOpened);
  EXPECT_EQ(read_regular_file(dir.file("missing"), 5, out), ReadStatus::kNotOpened);
  EXPECT_EQ(read_regular_file(dir.file("big"), 5, out), ReadStatus::kTooLarge);
  EXPECT_TRUE(out.empty());
}

TEST(SafeFileWrite, WriteFailingAtAnyStepLeavesTheOldFileAndNoTemporaryFile) {
  for (auto step : {AtomicWriteStep::kCreateTemp, AtomicWriteStep::kWrite, AtomicWriteStep::kSync,
                    AtomicWriteStep::kRename}) {
    SCOPED_TRACE(int(step));
    TempDir dir;
    const std::string path = dir.file("settings.json");
    ASSERT_TRUE(write_file_atomically(path, "old contents\n", nullptr));
    AtomicWriteOptions options;
    // Makes the write fail at the chosen step, so each stage is covered without needing a full
    // disk or a real I/O error.
    options.fail_at = step;
    std::string error;
    EXPECT_FALSE(write_file_atomically(path, "new contents that are longer\n", &error, options));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(read_file(path), "old contents\n");
    // The listing must hold the target alone; a temporary file left behind in this directory would
    // appear as a second name.
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"settings.json"});
  }
}

TEST(SafeFileWrite, ReplacesALinkRatherThanWritingThroughIt) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("victim"), "precious"));
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("settings.json").c_str()), 0);
  ASSERT_TRUE(write_file_atomically(dir.file("settings.json"), "new", nullptr));
  EXPECT_EQ(read_file(dir.file("victim")), "precious");
  struct stat st {};
  // lstat looks at the entry itself. With stat, a surviving link to the regular file "victim"
  // would pass the S_ISREG check too.
  ASSERT_EQ(::lstat(dir.file("settings.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(dir.file("settings.json")), "new");
}

TEST(SafeFileWrite, ReplacedFileKeepsItsModeLessWorldWrite) {
  TempDir dir;
  const std::string path = dir.file("settings.json");
  ASSERT_TRUE(write_file(path, "old"));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(write_file_atomically(path, "new", nullptr));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // chmod is not subject to the umask, so the old file really has 0666. Dropping the world-write
  // bit, 0002, leaves the 0664 expected below.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_TRUE(write_file_atomically(path, "newer", nullptr));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
}

struct InPlaceCase {
  const char* name;
  const char* old_text;
  const char* new_text;
  // Passed to write_file_in_place as its last argument; '\0' is the case without padding.
  char pad;
};

TEST(SafeFileInPlace, LeavesExactlyTheNewTextInTheSameFile) {
  const InPlaceCase cases[] = {
      {.name = "longer", .old_text = "{\"a\": 1}\n", .new_text = "{\"a\": 1, \"b\": 22}\n", .pad = ' '},
      {.name = "shorter, padded until cut", .old_text = "{\"a\": 1, \"b\": 22}\n", .new_text = "{}\n", .pad = ' '},
      {.name = "shorter, no pad", .old_text = "0123456789", .new_text = "abc", .pad = '\0'},
      {.name = "same length", .old_text = "abc", .new_text = "xyz", .pad = ' '},
      {.name = "emptied", .old_text = "abc", .new_text = "", .pad = ' '},
  };
  for (const InPlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("settings.json");
    ASSERT_TRUE(write_file(path, c.old_text));
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string error;
    EXPECT_TRUE(kel::fs::write_file_in_place(path, c.new_text, &error, c.pad)) << error;
    // An exact comparison: in the padded case 18 old bytes become 3, and neither old text nor pad
    // characters may remain after them.
    EXPECT_EQ(read_file(path), c.new_text);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The same inode shows the file was rewritten, not replaced by a rename, so other hard links
    // and open descriptors see the new text.
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

TEST(SafeFileInPlace, RefusesALinkAndAMissingFile) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("real"), "old"));
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  std::string error;
  EXPECT_FALSE(kel::fs::write_file_in_place(dir.file("link"), "new", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(read_file(dir.file("real")), "old");
  // error is not checked here because it still holds the text of the refusal above.
  EXPECT_FALSE(kel::fs::write_file_in_place(dir.file("missing"), "new", &error));
}

}  // namespace
