/*
 * Checks how a telemetry page is read from a file while a writer may be busy with it. The tests
 * write page images to a temporary folder, damage single header fields or the length, and expect
 * either a complete snapshot or false. An odd sequence marks a page still being written, so the
 * reader tries again; the later tests use its pause hook to count the tries or to change the file
 * between them.
 */
#include "observation/telemetry_snapshot_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/telemetry_test_pages.h"
#include "tests/support/temp_dir.h"

namespace {

using kel::driver::read_telemetry_snapshot;
using kel::driver::TelemetryReadOptions;
using kel::driver::TelemetrySnapshot;

// Takes the bytes by value, so the caller's good page stays intact for the next case. The value
// goes in using the machine's own byte order, and offset + 4 must not pass the end, as nothing
// checks it.
std::vector<uint8_t> with_u32(std::vector<uint8_t> bytes, size_t offset, uint32_t value) {
  std::memcpy(&bytes[offset], &value, sizeof value);
  return bytes;
}

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(TelemetrySnapshotReader, PageFileTable) {
  kel::test::TempDir dir;
  // The two numbers come back in the checks below: 42 as mono_ns and 8 as the sequence.
  const auto good = kel::test::page_bytes(kel::test::snapshot_for(42), 8);
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // A file one byte short of 8704 is refused, while extra bytes after the page are ignored.
  // Sequence 0 is even but still does not count as published.
  const Case cases[] = {
      {"published page", text_of(good), true},
      {"longer than a page", text_of(good) + std::string(300, '\xEE'), true},
      {"8703 bytes", text_of(good).substr(0, 8703), false},
      {"empty file", "", false},
      {"version 1", text_of(with_u32(good, 8, 1)), false},
      {"size field 8192", text_of(with_u32(good, 12, 8192)), false},
      {"wrong magic", text_of(with_u32(good, 0, 0x32534d48)), false},
      {"sequence 0 with data", text_of(with_u32(good, 64, 0)), false},
      {"sequence stays odd", text_of(with_u32(good, 64, 9)), false},
  };
  for (const Case& c : cases) {
    // All cases share one path, so each write must fully replace the longer content before it, or
    // the short and empty cases would not test what they name.
    const std::string path = dir.file("page");
    ASSERT_TRUE(kel::test::write_file(path, c.bytes));
    TelemetrySnapshot snapshot{};
    // A marker value that no page here carries, so any store on a failed read shows up.
    uint64_t sequence = 12345;
    EXPECT_EQ(read_telemetry_snapshot(path, snapshot, &sequence), c.ok) << c.name;
    if (c.ok) {
      EXPECT_TRUE(kel::test::consistent(snapshot)) << c.name;
      EXPECT_EQ(snapshot.mono_ns, 42u) << c.name;
      EXPECT_EQ(sequence, 8u) << c.name;
    } else {
      EXPECT_EQ(sequence, 12345u) << c.name << ": the sequence is stored only on success";
    }
  }
}

TEST(TelemetrySnapshotReader, MissingOrUnnamedPageIsFalse) {
  kel::test::TempDir dir;
  TelemetrySnapshot snapshot{};
  EXPECT_FALSE(read_telemetry_snapshot(dir.file("absent"), snapshot));
  EXPECT_FALSE(read_telemetry_snapshot("", snapshot));
  EXPECT_FALSE(read_telemetry_snapshot(dir.path(), snapshot));  // a folder
}

TEST(TelemetrySnapshotReader, SymbolicLinkIsNotFollowed) {
  kel::test::TempDir dir;
  ASSERT_TRUE(kel::test::write_file(dir.file("real"), text_of(kel::test::page_bytes(kel::test::snapshot_for(1), 2))));
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  TelemetrySnapshot snapshot{};
  // Reading the real file first proves the page is good, which leaves the link itself as the only
  // reason for the refusal below.
  EXPECT_TRUE(read_telemetry_snapshot(dir.file("real"), snapshot));
  EXPECT_FALSE(read_telemetry_snapshot(dir.file("link"), snapshot));
}

TEST(TelemetrySnapshotReader, OddSequenceIsTriedNineTimesWithPausesBetween) {
  kel::test::TempDir dir;
  const std::string path = dir.file("page");
  // Sequence 7 is odd and nobody changes it, so every try fails.
  ASSERT_TRUE(kel::test::write_file(path, text_of(kel::test::page_bytes(kel::test::snapshot_for(5), 7))));
  TelemetryReadOptions options;
  int pauses = 0;
  options.max_attempts = 3;  // the reader always makes nine
  options.pause = [&](uint32_t) { ++pauses; };
  TelemetrySnapshot snapshot{};
  EXPECT_FALSE(read_telemetry_snapshot(path, snapshot, nullptr, options));
  // Nine tries have eight gaps between them; there is no pause after the last one.
  EXPECT_EQ(pauses, 8);
}

TEST(TelemetrySnapshotReader, WriterFinishingDuringTheTriesGivesItsEvenSequence) {
  kel::test::TempDir dir;
  const std::string path = dir.file("page");
  ASSERT_TRUE(kel::test::write_file(path, text_of(kel::test::page_bytes(kel::test::snapshot_for(5), 7))));
  TelemetryReadOptions options;
  options.pause = [&](uint32_t failed) {
    // Only the pause called with 4 changes the file, so the tries before it see 7 and the next one
    // sees 8.
    if (failed != 4) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const uint32_t even = 8;
    // Overwrites the sequence in place at offset 64. The data was complete from the start, so this
    // alone makes the page readable.
    EXPECT_EQ(::pwrite(fd, &even, sizeof even, 64), ssize_t(sizeof even));
    ::close(fd);
  };
  TelemetrySnapshot snapshot{};
  uint64_t sequence = 0;
  ASSERT_TRUE(read_telemetry_snapshot(path, snapshot, &sequence, options));
  EXPECT_EQ(sequence, 8u);
  EXPECT_TRUE(kel::test::consistent(snapshot));
}

TEST(TelemetrySnapshotReader, PageCutShortWhileReadingIsFalseNotAFault) {
  kel::test::TempDir dir;
  const std::string path = dir.file("page");
  ASSERT_TRUE(kel::test::write_file(path, text_of(kel::test::page_bytes(kel::test::snapshot_for(5), 7))));
  TelemetryReadOptions options;
  // The odd sequence guarantees that a pause happens. Cutting to 200 bytes keeps the sequence at
  // offset 64 but removes most of the data; a reader that touched a mapping beyond the file's last
  // memory page would be killed by SIGBUS instead of returning false.
  options.pause = [&](uint32_t) { EXPECT_EQ(::truncate(path.c_str(), 200), 0); };
  TelemetrySnapshot snapshot{};
  EXPECT_FALSE(read_telemetry_snapshot(path, snapshot, nullptr, options));
}

}  // namespace
