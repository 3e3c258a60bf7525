/*
 * Checks the uid file from its text up to the start-up call that uses it. Parsing and formatting
 * are tested alone, then writing and reading, then load_or_create_node_uid, which joins them: it
 * reads a usable file, creates one when none exists, and otherwise gives the all-zero uid and
 * leaves what it found untouched. The stub random sources count their calls in one shared counter,
 * which a test has to reset before it relies on the count.
 */
#include "driver/bridge/node_uid_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/temp_dir.h"

namespace kel::driver {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// The same uid as text and as bytes. No two bytes are equal, so a wrong byte order would show.
constexpr const char* kDigits = "00112233445566778899aabbccddeeff";
constexpr NodeUid kUid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// A random source that hands out a fixed pattern and counts its calls.
int g_random_calls = 0;
bool counting_fixed_random(void* out, size_t size) {
  ++g_random_calls;
  // With all bits set, each bit that the shaping clears becomes visible in the result.
  std::memset(out, 0xFF, size);
  return true;
}
bool counting_failing_random(void*, size_t) {
  ++g_random_calls;
  return false;
}

TEST(NodeUidFile, TextIsParsedOnlyAsLowercaseDigitsWithTrailingLineEnds) {
  const std::string d = kDigits;
  // Line ends may follow the digits in any mix, but nothing may come before or between them. The
  // last text has a zero byte among its 32 bytes; its length is right, so the digit check has to
  // reject it, and the explicit 32 keeps the string from ending at that byte.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {d, true},
      {d + "\n", true},
      {d + "\r\n", true},
      {d + "\n\n\n\r", true},
      {d + " ", false},
      {d + "\n ", false},
      {"\n" + d, false},
      {"00112233445566778899AABBCCDDEEFF", false},
      {d.substr(0, 31), false},
      {d + "0", false},
      {d.substr(0, 31) + "g", false},
      {"", false},
      {"\n", false},
      {std::string("0011223344556677\0" "899aabbccddeeff", 32), false},
  };
  for (const Case& c : cases) {
    const auto uid = parse_node_uid_text(c.text);
    EXPECT_EQ(uid.has_value(), c.ok) << "text: " << c.text;
    if (uid) {
      EXPECT_EQ(*uid, kUid);
    }
  }
}

TEST(NodeUidFile, HexIsLowercaseFirstByteFirst) {
  EXPECT_EQ(node_uid_to_hex(kUid), kDigits);
  EXPECT_EQ(node_uid_to_hex(NodeUid{}), std::string(32, '0'));
}

TEST(NodeUidFile, WrittenFileReadsBackTheSameUid) {
  TempDir dir;
  // The folders a and b do not exist yet, so the write has to create them.
  const std::string path = dir.file("a/b/node_uid");
  std::string error;
  ASSERT_TRUE(write_node_uid_file(path, kUid, &error)) << error;
  EXPECT_EQ(read_file(path), std::string(kDigits) + "\n");
  const NodeUidReading r = read_node_uid_file(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.uid, kUid);
}

TEST(NodeUidFile, UnusableFilesAreReportedWithTheirReason) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("corrupt"), "not a uid\n"));
  // One byte over the limit and without a digit: if the size were not checked first, this would be
  // reported as malformed.
  ASSERT_TRUE(write_file(dir.file("large"), std::string(kNodeUidFileMaxBytes + 1, '\n')));
  ASSERT_TRUE(write_file(dir.file("target"), std::string(kDigits) + "\n"));
  // The target holds a valid uid, so kNotOpened shows that the link is not followed.
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  // A plain blocking open of a fifo waits for a writer, so the reader has to turn it down without
  // hanging.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  struct Case {
    const char* name;
    NodeUidReadStatus status;
  } cases[] = {
      {"missing", NodeUidReadStatus::kNotOpened}, {"corrupt", NodeUidReadStatus::kMalformed},
      {"large", NodeUidReadStatus::kTooLarge},    {"link", NodeUidReadStatus::kNotOpened},
      {"folder", NodeUidReadStatus::kNotOpened},  {"fifo", NodeUidReadStatus::kNotOpened},
  };
  for (const Case& c : cases) {
    const NodeUidReading r = read_node_uid_file(dir.file(c.name));
    EXPECT_EQ(r.status, c.status) << c.name;
    // A caller that looks only at the uid still gets an unset one.
    EXPECT_EQ(r.uid, NodeUid{}) << c.name;
  }
}

TEST(NodeUidFile, EmptyPathIsNotWritten) {
  std::string error;
  EXPECT_FALSE(write_node_uid_file("", kUid, &error));
  EXPECT_FALSE(error.empty());
}

TEST(NodeUidFile, FreshStartCreatesAVersion4UidFileOf33Bytes) {
  TempDir dir;
  const std::string path = dir.file("config/KelvaneAudio/node_uid");
  const NodeUid uid = load_or_create_node_uid(path);
  const std::string text = read_file(path);
  ASSERT_EQ(text.size(), 33u);
  EXPECT_EQ(text, node_uid_to_hex(uid) + "\n");
  // Each byte takes two digits, so byte 6 starts at position 12 and byte 8 at 16.
  EXPECT_EQ(text[12], '4');  // byte 6
  // The top two bits of this byte are 10, which leaves 8, 9, a or b as its first digit.
  EXPECT_NE(std::string("89ab").find(text[16]), std::string::npos) << text;  // byte 8
  // A second draw would give another uid, so equality means the stored file was read.
  EXPECT_EQ(load_or_create_node_uid(path), uid);
}

TEST(NodeUidFile, ExistingFileIsReadWithoutDrawingRandomBytes) {
  TempDir dir;
  const std::string path = dir.file("node_uid");
  ASSERT_TRUE(write_file(path, std::string(kDigits) + "\r\n"));
  g_random_calls = 0;
  EXPECT_EQ(load_or_create_node_uid(path, counting_fixed_random), kUid);
  EXPECT_EQ(g_random_calls, 0);
}

TEST(NodeUidFile, NewUidIsShapedFromTheRandomBytes) {
  TempDir dir;
  const std::string path = dir.file("node_uid");
  const NodeUid uid = load_or_create_node_uid(path, counting_fixed_random);
  // Byte 6 goes from ff to 4f as its high digit becomes 4; byte 8 goes from ff to bf as bit 6 is
  // cleared.
  EXPECT_EQ(node_uid_to_hex(uid), "ffffffffffff4fffbfffffffffffffff");
  EXPECT_EQ(read_file(path), "ffffffffffff4fffbfffffffffffffff\n");
}

TEST(NodeUidFile, UnusableFileIsLeftUntouchedAndGivesNoUid) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("corrupt"), "00112233445566778899AABBCCDDEEFF\n"));
  ASSERT_TRUE(write_file(dir.file("large"), std::string(kNodeUidFileMaxBytes + 1, '\n')));
  ASSERT_TRUE(write_file(dir.file("target"), "keep me"));
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  // The target is absent, so a check that follows links would take this for a missing file and
  // create it.
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  for (const char* name : {"corrupt", "large", "link", "dangling", "folder"}) {
    const std::string before = read_file(dir.file(name));
    g_random_calls = 0;
    EXPECT_EQ(load_or_create_node_uid(dir.file(name), counting_fixed_random), NodeUid{}) << name;
    // No draw shows that the call gave up on reading and never got as far as a write.
    EXPECT_EQ(g_random_calls, 0) << name;
    EXPECT_EQ(read_file(dir.file(name)), before) << name;
  }
  EXPECT_EQ(read_file(dir.file("target")), "keep me");
  struct stat st {};
  EXPECT_NE(::stat(dir.file("nowhere").c_str(), &st), 0);  // nothing written through the link
}

TEST(NodeUidFile, NoUidWhenRandomBytesOrTheWriteFail) {
  TempDir dir;
  g_random_calls = 0;
  EXPECT_EQ(load_or_create_node_uid(dir.file("node_uid"), counting_failing_random), NodeUid{});
  // One failed draw ends the attempt; there is no retry.
  EXPECT_EQ(g_random_calls, 1);
  struct stat st {};
  // No empty or partial file is left behind that would block creation on a later start.
  EXPECT_NE(::stat(dir.file("node_uid").c_str(), &st), 0);

  ASSERT_TRUE(write_file(dir.file("plain"), "x"));  // a file where the folder should be
  // A uid that could not be stored is not handed out, since the next start could not find it
  // again.
  EXPECT_EQ(load_or_create_node_uid(dir.file("plain/node_uid"), counting_fixed_random), NodeUid{});
}

TEST(NodeUidFile, LivesBesideTheDriverConfiguration) {
  TempDir dir;
  // Keeps a setting of the machine running the test from deciding the path.
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  {
    ScopedEnv home("HOME", dir.path().c_str());
    EXPECT_EQ(node_uid_path(), dir.path() + "/.config/KelvaneAudio/node_uid");
  }
  {
    // With "/" as home the path moves to etc under the system root, which is pointed at the
    // temporary folder here.
    ScopedEnv home("HOME", "/");
    ScopedEnv root("KEL_SYSTEM_ROOT", dir.path().c_str());
    EXPECT_EQ(node_uid_path(), dir.path() + "/etc/KelvaneAudio/node_uid");
  }
}

}  // namespace
}  // namespace kel::driver
