/*
 * Exercises two ways to get a snapshot from a telemetry page: copying it out of bytes in memory,
 * and reading it through a file descriptor with retries. The byte tests alter a good page in one
 * respect at a time and expect a status for each. The file tests share a page on disk, and their
 * pause callback plays the writer by changing the file between two tries. An odd sequence means a
 * copy is in progress and is worth another try; a foreign, outdated or unpublished page ends the
 * read at once.
 */
#include "common/telemetry/telemetry_page_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/telemetry/telemetry_page.h"
#include "tests/common/telemetry_test_pages.h"
#include "tests/support/temp_dir.h"

namespace {

using kel::driver::TelemetryRead;
using kel::driver::TelemetryReadOptions;
using kel::driver::TelemetryReadStatus;

// Takes the page by value, so the caller's good page stays intact for the next case. Nothing
// checks the offset, which must leave four bytes before the end.
std::vector<uint8_t> with_u32(std::vector<uint8_t> bytes, size_t offset, uint32_t value) {
  std::memcpy(&bytes[offset], &value, sizeof value);
  return bytes;
}

TEST(TelemetryPageReader, CopyFromBytesAcceptsOnlyACompletePublishedPage) {
  const auto good = kel::test::page_bytes(kel::test::snapshot_for(42), 8);
  std::vector<uint8_t> wrong_magic = good;
  wrong_magic[0] ^= 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    TelemetryReadStatus want;
  };
  // The refused cases depart from the good page in one respect, so the status points to that.
  // Sequence 0 means never published, and the odd 9 a copy under way.
  const Case cases[] = {
      {"complete", good, TelemetryReadStatus::kOk},
      {"longer than a page", [&] { auto b = good; b.resize(9000, 0xEE); return b; }(), TelemetryReadStatus::kOk},
      {"empty", {}, TelemetryReadStatus::kNotAPage},
      {"100 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 100), TelemetryReadStatus::kNotAPage},
      {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1), TelemetryReadStatus::kNotAPage},
      {"wrong magic", wrong_magic, TelemetryReadStatus::kForeign},
      {"wrong size field", with_u32(good, 12, 8192), TelemetryReadStatus::kForeign},
      {"version 1", with_u32(good, 8, 1), TelemetryReadStatus::kWrongVersion},
      {"never published", with_u32(good, 64, 0), TelemetryReadStatus::kNoSnapshot},
      {"copy in progress", with_u32(good, 64, 9), TelemetryReadStatus::kBusy},
  };
  for (const Case& c : cases) {
    TelemetryRead out;
    std::string error;
    EXPECT_EQ(kel::driver::copy_telemetry_page(c.bytes, out, &error), c.want) << c.name;
    if (c.want == TelemetryReadStatus::kOk) {
      EXPECT_TRUE(kel::test::consistent(out.snapshot)) << c.name;
      EXPECT_EQ(out.snapshot.mono_ns, 42u);
      EXPECT_EQ(out.sequence, 8u);
    } else {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
}

TEST(TelemetryPageReader, CopyFromBytesEndsUnterminatedTexts) {
  auto bytes = kel::test::page_bytes(kel::test::snapshot_for(3), 2);
  // Offset 8408 of the page. The copy has to put a NUL in the last of the 256 bytes, which leaves
  // 255 characters.
  std::memset(&bytes[128 + 8280], 'z', 256);  // log_path without its NUL
  TelemetryRead out;
  ASSERT_EQ(kel::driver::copy_telemetry_page(bytes, out), TelemetryReadStatus::kOk);
  EXPECT_EQ(std::strlen(out.snapshot.log_path), 255u);
}

// Holds a page for k = 11 at sequence 4, opened read-only before the test body. Later changes go
// through path_ and must reach the same file that fd_ has open.
class TelemetryPageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("page");
    ASSERT_TRUE(write_page(kel::test::page_bytes(kel::test::snapshot_for(11), 4)));
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool write_page(const std::vector<uint8_t>& bytes) {
    return kel::test::write_file(path_, std::string(bytes.begin(), bytes.end()));
  }
  // Overwrites just the four sequence bytes in place, through its own writable descriptor because
  // fd_ is read-only.
  void set_sequence(uint32_t value) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &value, sizeof value, 64), ssize_t(sizeof value));
    ::close(fd);
  }

  kel::test::TempDir dir_;
  std::string path_;
  // Stays -1 when SetUp fails before the open; TearDown still runs then and must not close it.
  int fd_ = -1;
};

TEST_F(TelemetryPageFile, StablePageIsReadAtTheFirstTry) {
  TelemetryRead out;
  std::string error;
  ASSERT_EQ(kel::driver::read_telemetry_page(fd_, out, {}, &error), TelemetryReadStatus::kOk) << error;
  EXPECT_EQ(out.attempts, 1u);
  EXPECT_EQ(out.sequence, 4u);
  EXPECT_TRUE(kel::test::consistent(out.snapshot));
  EXPECT_EQ(out.snapshot.mono_ns, 11u);
}

TEST_F(TelemetryPageFile, OddSequenceIsRetriedUntilTheWriterFinishes) {
  set_sequence(5);
  TelemetryReadOptions options;
  std::vector<uint32_t> pauses;
  // The callback receives the number of failed tries so far. Tries 1 to 3 see sequence 5; after
  // the third it becomes 6, so the fourth succeeds.
  options.pause = [&](uint32_t failed) {
    pauses.push_back(failed);
    if (failed == 3) set_sequence(6);
  };
  TelemetryRead out;
  ASSERT_EQ(kel::driver::read_telemetry_page(fd_, out, options), TelemetryReadStatus::kOk);
  EXPECT_EQ(out.attempts, 4u);
  EXPECT_EQ(out.sequence, 6u);
  EXPECT_EQ(pauses, (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(TelemetryPageFile, SequenceThatStaysOddGivesBusyAfterNineTries) {
  set_sequence(5);
  TelemetryReadOptions options;
  uint32_t pauses = 0;
  options.pause = [&](uint32_t) { ++pauses; };
  TelemetryRead out;
  std::string error;
  EXPECT_EQ(kel::driver::read_telemetry_page(fd_, out, options, &error), TelemetryReadStatus::kBusy);
  EXPECT_EQ(out.attempts, 9u);
  // No pause follows the last try.
  EXPECT_EQ(pauses, 8u);
  EXPECT_NE(error.find("9 tries"), std::string::npos) << error;
}

TEST_F(TelemetryPageFile, FileCutShortBetweenTriesFailsWithoutAFault) {
  set_sequence(5);
  TelemetryReadOptions options;
  // The first try sees the odd sequence, then the file shrinks to 300 bytes and the second try has
  // to notice the new size.
  options.pause = [&](uint32_t) { ASSERT_EQ(::truncate(path_.c_str(), 300), 0); };
  TelemetryRead out;
  std::string error;
  EXPECT_EQ(kel::driver::read_telemetry_page(fd_, out, options, &error), TelemetryReadStatus::kNotAPage);
  EXPECT_EQ(out.attempts, 2u);
  EXPECT_NE(error.find("300 bytes"), std::string::npos) << error;
}

TEST_F(TelemetryPageFile, ForeignAndUnpublishedPagesAreNotRetried) {
  struct Case {
    size_t offset;
    uint32_t value;
    TelemetryReadStatus want;
  };
  // Offset 0 clears only the low half of the magic, which is enough to make the page foreign.
  const Case cases[] = {{0, 0, TelemetryReadStatus::kForeign},
                        {8, 3, TelemetryReadStatus::kWrongVersion},
                        {64, 0, TelemetryReadStatus::kNoSnapshot}};
  for (const Case& c : cases) {
    ASSERT_TRUE(write_page(with_u32(kel::test::page_bytes(kel::test::snapshot_for(11), 4), c.offset, c.value)));
    TelemetryRead out;
    EXPECT_EQ(kel::driver::read_telemetry_page(fd_, out), c.want) << c.offset;
    EXPECT_EQ(out.attempts, 1u);
  }
}

TEST(TelemetryPageReader, ClosedDescriptorIsNotOpen) {
  TelemetryRead out;
  EXPECT_EQ(kel::driver::read_telemetry_page(-1, out), TelemetryReadStatus::kNotOpen);
}

}  // namespace
