/*
 * Writes archives with write_bundle_zip and checks their entries, their manifest and the size
 * limits. The fixture's write() runs the writer, has the result checked by reference tools and
 * returns the entries, with the telemetry first and the manifest last; the tests then look for
 * entries by name and for exact pieces of manifest text. Fixed clocks and a fixed time zone make
 * that text repeatable. Three limits interact: a single entry is cut to its tail, a source that
 * would pass the raw total is skipped, and an archive that is too large is written again with
 * fewer sources.
 */
#include "cli/bundle/bundle_zip_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "tests/cli/bundle/bundle_archive_reader.h"
#include "tests/support/temp_dir.h"

namespace kel::cli {
namespace {

using kel::test::read_archive;
using kel::test::TempDir;
using kel::test::write_file;

class BundleZipWriterTest : public ::testing::Test {
 protected:
  // The tz_ member has set TZ by the time SetUp runs; tzset makes the C library take up the new
  // value, which the +0000 in the golden manifest relies on.
  void SetUp() override { tzset(); }

  std::string make_file(const std::string& name, const std::string& data) {
    const std::string path = dir_.file(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(write_file(path, data));
    return path;
  }

  // Random bytes hardly compress, so the archive is about as large as its input and a test can aim
  // at the size cap. The fixed seed gives the same bytes on each run.
  std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
  }

  // Writes the archive, checks it with the reference tools and the entry order, returns entries.
  std::vector<kel::test::ArchiveEntry> write(const BundleSourceList& sources, const BundleManifestMeta& meta = {},
                                             const std::string& telemetry = "{\"t\":1}") {
    EXPECT_TRUE(write_bundle_zip(telemetry, sources, zip_, meta, clocks_));
    EXPECT_TRUE(kel::test::archive_passes_tools(zip_));
    auto entries = read_archive(zip_);
    EXPECT_GE(entries.size(), 2u);
    // EXPECT does not stop the function, so this guard keeps front() and back() away from an empty
    // list.
    if (entries.size() >= 2) {
      EXPECT_EQ(entries.front().name, "driver_telemetry.json");
      EXPECT_EQ(entries.back().name, "bundle_manifest.json");
    }
    for (const auto& e : entries) EXPECT_NE(e.name.back(), '/') << e.name;
    return entries;
  }

  static std::string manifest_of(const std::vector<kel::test::ArchiveEntry>& entries) {
    return entries.empty() ? std::string() : entries.back().data;
  }

  // Returns a pointer into the caller's list, or null if the name is absent; it is valid only as
  // long as that list is.
  static const kel::test::ArchiveEntry* find(const std::vector<kel::test::ArchiveEntry>& entries,
                                             const std::string& name) {
    for (const auto& e : entries)
      if (e.name == name) return &e;
    return nullptr;
  }

  kel::test::ScopedEnv tz_{"TZ", "UTC"};
  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  std::string zip_ = dir_.file("out.zip");
  // The wall clock is in microseconds and the monotonic one in nanoseconds. 1795701787045123
  // becomes 14:03:07.045 in the manifest, the last 123 microseconds being cut off.
  BundleClocks clocks_{[] { return int64_t{1795701787045123}; }, [] { return uint64_t{123456789}; }};
};

// Empty telemetry is replaced by a fixed text of 180 bytes. total_raw_bytes is also 180, because
// the manifest counts neither itself nor lists itself among the entries.
TEST_F(BundleZipWriterTest, EmptyListAndTelemetryGiveTheGoldenManifest) {
  const auto entries = write({}, {}, "");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].data, kTelemetryUnavailableText);
  EXPECT_EQ(entries[0].data.size(), 180u);
  EXPECT_EQ(entries[1].data,
            "{\n"
            "  \"schema_version\": 2,\n"
            "  \"created_at_iso\": \"2026-11-26T14:03:07.045+0000\",\n"
            "  \"created_mono_ns\": 123456789,\n"
            "  \"release\": \"\",\n"
            "  \"cli_build_stamp\": \"\",\n"
            "  \"driver_build_stamp\": \"\",\n"
            "  \"mixer_build_stamp\": \"\",\n"
            "  \"entry_max_bytes\": 4194304,\n"
            "  \"bundle_max_raw_bytes\": 25165824,\n"
            "  \"bundle_max_zip_bytes\": 15728640,\n"
            "  \"total_raw_bytes\": 180,\n"
            "  \"clock_anchor\": null,\n"
            "  \"clock_anchors\": [],\n"
            "  \"boxes\": [],\n"
            "  \"verdict_summaries\": [],\n"
            "  \"entries\": [\n"
            "    {\"name\": \"driver_telemetry.json\", \"raw_bytes\": 180, \"source_bytes\": 180, \"truncated\": "
            "false, \"pinned_lines\": 0}\n"
            "  ],\n"
            "  \"skipped\": [\n"
            "  ]\n"
            "}\n");
}

// The release and the stamps are plain text and get escaped. The anchors, boxes and summaries go
// in unchanged, so a caller must supply valid JSON. Skips already in meta come before the writer's
// own, such as gone.log, which was never created.
TEST_F(BundleZipWriterTest, MetaMembersAreEscapedOrInsertedAndSkippedComeFirst) {
  BundleManifestMeta meta;
  meta.release = "r\"1\x08";
  meta.cli_build_stamp = "c\\";
  meta.driver_build_stamp = "d\t";
  meta.mixer_build_stamp = "m\n";
  meta.clock_anchor = "{\"ip\":\"a\"}";
  meta.clock_anchors = "[{\"ip\":\"a\"}]";
  meta.boxes = "[1]";
  meta.verdict_summaries = "[2]";
  meta.skipped = {{"mixer_diagnostics.json", "mixer_unreachable"}};
  const std::string manifest = manifest_of(write({{"gone.log", dir_.file("gone.log")}}, meta));
  EXPECT_NE(manifest.find("  \"release\": \"r\\\"1\\u0008\",\n"), std::string::npos);
  EXPECT_NE(manifest.find("  \"cli_build_stamp\": \"c\\\\\",\n"), std::string::npos);
  EXPECT_NE(manifest.find("  \"driver_build_stamp\": \"d\\t\",\n"), std::string::npos);
  EXPECT_NE(manifest.find("  \"mixer_build_stamp\": \"m\\n\",\n"), std::string::npos);
  EXPECT_NE(manifest.find("  \"clock_anchor\": {\"ip\":\"a\"},\n  \"clock_anchors\": [{\"ip\":\"a\"}],\n"
                          "  \"boxes\": [1],\n  \"verdict_summaries\": [2],\n"),
            std::string::npos);
  EXPECT_NE(manifest.find("  \"skipped\": [\n"
                          "    {\"name\": \"mixer_diagnostics.json\", \"reason\": \"mixer_unreachable\"},\n"
                          "    {\"name\": \"gone.log\", \"reason\": \"source_missing\"}\n"
                          "  ]\n}\n"),
            std::string::npos);
}

// The limit applies to the source bytes kept, not to the finished entry: the marker line comes on
// top, so raw_bytes of a cut file is above 4194304. source_bytes still gives the original size of
// 4194305.
TEST_F(BundleZipWriterTest, EntryLimitKeepsFourMiBWholeAndCutsOneByteMore) {
  const std::string whole(kBundleEntryMaxBytes, 'a');
  const std::string over = std::string(1, 'x') + std::string(kBundleEntryMaxBytes, 'b');
  const auto entries = write({{"a.log", make_file("a.log", whole)}, {"b.log", make_file("b.log", over)}});
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].data, whole);
  EXPECT_EQ(entries[2].data, "[kelvane-audio: first 1 bytes of 4194305 omitted, the tail follows]\n" +
                                 std::string(kBundleEntryMaxBytes, 'b'));
  const std::string manifest = manifest_of(entries);
  EXPECT_NE(manifest.find("{\"name\": \"a.log\", \"raw_bytes\": 4194304, \"source_bytes\": 4194304, \"truncated\": "
                          "false, \"pinned_lines\": 0}"),
            std::string::npos);
  EXPECT_NE(manifest.find("{\"name\": \"b.log\", \"raw_bytes\": " + std::to_string(entries[2].data.size()) +
                          ", \"source_bytes\": 4194305, \"truncated\": true, \"pinned_lines\": 0}"),
            std::string::npos);
}

// From the part cut off, the last Version line is put first, then the StartIO, LatencySeg and
// StopIO lines in their order. Version: 1 and the noise are lost, and each carriage return is
// removed.
TEST_F(BundleZipWriterTest, CutKeepsLastHeadLineAndLifecycleLinesWithBareLineFeeds) {
  std::string omitted_part = "Version: 1\r\nnoise\r\nStartIO one\r\nVersion: 2\r\n[LatencySeg] two\r\nStopIO three\r\n";
  const std::string filler(kBundleEntryMaxBytes, 'z');
  const std::string data = omitted_part + filler;
  const auto entries = write({{"KelvaneAudio.log", make_file("k.log", data)}});
  const std::string kept = "Version: 2\nStartIO one\n[LatencySeg] two\nStopIO three\n";
  // The marker counts the source size less 4 MiB, here 76 of 4194380 bytes. The kept lines take
  // their 53 bytes out of the same 4 MiB, so the tail starts 53 bytes into the filler.
  const std::string expected = "[kelvane-audio: first " + std::to_string(omitted_part.size()) + " bytes of " +
                               std::to_string(data.size()) + " omitted, the tail follows]\n" + kept +
                               data.substr(data.size() - (kBundleEntryMaxBytes - kept.size()));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].data, expected);
  EXPECT_NE(manifest_of(entries).find("\"truncated\": true, \"pinned_lines\": 4}"), std::string::npos);
}

// With line feeds, big takes 9009 bytes and second 9008, together 18017 and above the 16384
// allowed. A line that does not fit is passed over and the search goes on, so the 13 bytes of
// small still get in and 2 lines are counted.
TEST_F(BundleZipWriterTest, PinnedLinesOverBudgetAreLeftOutAndLongLinesNeverHeld) {
  const std::string big = "StartIO " + std::string(9000, 'p');    // fits alone
  const std::string second = "StopIO " + std::string(9000, 'q');  // would pass 16 KiB: left out
  const std::string huge = "StartIO " + std::string(100000, 'h');  // longer than any budget
  const std::string small = "StopIO small";
  const std::string omitted_part = big + "\n" + second + "\n" + huge + "\n" + small + "\n";
  const std::string data = omitted_part + std::string(kBundleEntryMaxBytes, 'z');
  const auto entries = write({{"x.log", make_file("x.log", data)}});
  ASSERT_EQ(entries.size(), 3u);
  const std::string marker = "[kelvane-audio: first " + std::to_string(omitted_part.size()) + " bytes of " +
                             std::to_string(data.size()) + " omitted, the tail follows]\n";
  EXPECT_EQ(entries[1].data.substr(0, marker.size() + big.size() + small.size() + 2),
            marker + big + "\n" + small + "\n");
  EXPECT_NE(manifest_of(entries).find("\"pinned_lines\": 2}"), std::string::npos);
}

TEST_F(BundleZipWriterTest, RawBudgetAllowsExactTotalAndSkipsOneByteMore) {
  const std::string telemetry = "{\"t\":1}";
  // Five full entries plus one that brings the total to exactly 24 MiB.
  BundleSourceList sources;
  for (int i = 0; i < 5; ++i)
    sources.push_back({"f" + std::to_string(i), make_file("f" + std::to_string(i), std::string(kBundleEntryMaxBytes, 'a'))});
  // The telemetry's 7 bytes count towards the total: 25165824 - 5 * 4194304 - 7 = 4194297. That is
  // below the entry limit, so this file is not cut.
  const size_t rest = kBundleMaxRawBytes - 5 * kBundleEntryMaxBytes - telemetry.size();
  sources.push_back({"exact", make_file("exact", std::string(rest, 'e'))});
  auto entries = write(sources, {}, telemetry);
  EXPECT_TRUE(find(entries, "exact"));
  EXPECT_NE(manifest_of(entries).find("\"total_raw_bytes\": 25165824,"), std::string::npos);

  // One byte more would make the total 25165825, so the whole entry is skipped instead of
  // shortened. Skipping does not end the loop: small, which fits exactly, is still taken after it.
  sources.back() = {"over", make_file("over", std::string(rest + 1, 'o'))};
  sources.push_back({"small", make_file("small", std::string(rest, 's'))});
  entries = write(sources, {}, telemetry);
  EXPECT_FALSE(find(entries, "over"));
  EXPECT_TRUE(find(entries, "small"));
  EXPECT_NE(manifest_of(entries).find("{\"name\": \"over\", \"reason\": \"bundle_size_budget_exceeded\"}"),
            std::string::npos);
}

// 4 MiB and four times 3 MiB make 16 MiB, above the cap of 15, and one drop brings it to 13. The
// measurement is the largest but is pinned, so the choice falls on the first of the four equal
// files.
TEST_F(BundleZipWriterTest, CapDropsLargestUnpinnedFirstOfEqualsAndRewrites) {
  BundleSourceList sources;
  sources.push_back({"measurements/m.json", make_file("m", random_bytes(kBundleEntryMaxBytes, 1))});
  sources.push_back({"a.bin", make_file("a", random_bytes(3 * 1024 * 1024, 2))});
  sources.push_back({"b.bin", make_file("b", random_bytes(3 * 1024 * 1024, 3))});
  sources.push_back({"c.bin", make_file("c", random_bytes(3 * 1024 * 1024, 4))});
  sources.push_back({"d.bin", make_file("d", random_bytes(3 * 1024 * 1024, 5))});
  const auto entries = write(sources);
  EXPECT_FALSE(find(entries, "a.bin"));
  EXPECT_TRUE(find(entries, "b.bin"));
  EXPECT_TRUE(find(entries, "measurements/m.json"));
  EXPECT_LE(std::filesystem::file_size(zip_), kBundleMaxZipBytes);
  EXPECT_NE(manifest_of(entries).find("{\"name\": \"a.bin\", \"reason\": \"zip_15mb_cap_exceeded\"}"),
            std::string::npos);
}

// With nothing but pinned entries to choose from, the largest of them goes. The sizes run from
// 4194294 for r0 to 4194297 for r3, each below the entry limit, so r3 is dropped whole and about
// 12 MiB remain.
TEST_F(BundleZipWriterTest, CapDropsLargestPinnedWhenOnlyPinnedWereWritten) {
  BundleSourceList sources;
  for (int i = 0; i < 4; ++i)
    sources.push_back({"measurements/r" + std::to_string(i),
                       make_file("r" + std::to_string(i), random_bytes(kBundleEntryMaxBytes - 10 + i, 10 + i))});
  const auto entries = write(sources);
  EXPECT_FALSE(find(entries, "measurements/r3"));
  EXPECT_TRUE(find(entries, "measurements/r0"));
  EXPECT_NE(manifest_of(entries).find("{\"name\": \"measurements/r3\", \"reason\": \"zip_15mb_cap_exceeded\"}"),
            std::string::npos);
}

// A file in a folder source is named by the source's name plus its path inside the folder. An
// empty folder leaves no trace, neither as an entry nor under skipped.
TEST_F(BundleZipWriterTest, FolderSourceBecomesPinnedEntriesWithoutFolderEntries) {
  make_file("vol/reports/boot-1.txt", "boot\n");
  ::mkdir(dir_.file("vol/empty").c_str(), 0700);
  const auto entries = write({{"offline_flash/vol", dir_.file("vol")}, {"empty_dir", dir_.file("vol/empty")}});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].name, "offline_flash/vol/reports/boot-1.txt");
  EXPECT_EQ(entries[1].data, "boot\n");
  EXPECT_NE(manifest_of(entries).find("  \"skipped\": [\n  ]\n"), std::string::npos);
}

// Links are refused and not followed, both as a source and inside a folder, while plain.txt beside
// one is still taken. A fifo must be recognised without a blocking open, which would wait forever
// for a writer.
TEST_F(BundleZipWriterTest, LinksFifosAndUnsafeNamesAreRefusedWithoutHanging) {
  const std::string secret = make_file("secret", "private\n");
  ASSERT_EQ(::symlink(secret.c_str(), dir_.file("link.log").c_str()), 0);
  make_file("folder/plain.txt", "ok\n");
  ASSERT_EQ(::symlink(secret.c_str(), dir_.file("folder/link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  const std::string plain = make_file("plain", "x");
  // The badly named sources share one ordinary file, so only the name can be the reason for
  // refusing them.
  const auto entries = write({{"link.log", dir_.file("link.log")},
                              {"dir", dir_.file("folder")},
                              {"fifo.log", dir_.file("fifo")},
                              {"../escape", plain},
                              {"/abs", plain},
                              {"a//b", plain},
                              {"a/./b", plain},
                              {"back\\slash", plain},
                              {std::string("ctl\x01"), plain},
                              {std::string("del\x7F"), plain}});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].name, "dir/plain.txt");
  const std::string manifest = manifest_of(entries);
  for (const char* refused : {"{\"name\": \"link.log\", \"reason\": \"not_regular_file\"}",
                              "{\"name\": \"dir/link.txt\", \"reason\": \"not_regular_file\"}",
                              "{\"name\": \"fifo.log\", \"reason\": \"not_regular_file\"}",
                              "{\"name\": \"../escape\", \"reason\": \"unsafe_entry_name\"}",
                              "{\"name\": \"/abs\", \"reason\": \"unsafe_entry_name\"}",
                              "{\"name\": \"a//b\", \"reason\": \"unsafe_entry_name\"}",
                              "{\"name\": \"a/./b\", \"reason\": \"unsafe_entry_name\"}",
                              "{\"name\": \"back\\\\slash\", \"reason\": \"unsafe_entry_name\"}",
                              "{\"name\": \"ctl\\u0001\", \"reason\": \"unsafe_entry_name\"}"})
    EXPECT_NE(manifest.find(refused), std::string::npos) << refused;
}

// 3000 files of 8192 bytes make 24576000, within the raw budget but far over the cap, so more than
// 1000 must go. Dropping one per attempt would need as many writes; the writer has to reach the
// same result in at most 3.
TEST_F(BundleZipWriterTest, ManySmallIncompressibleFilesGetTheDropsOfOneDropPerAttemptInFewWrites) {
  BundleSourceList sources;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    sources.push_back({name, make_file("many/" + name, random_bytes(8192, 100 + i))});
  }
  size_t writes = 0;
  ASSERT_TRUE(write_bundle_zip("{}", sources, zip_, {}, clocks_, &writes));
  EXPECT_LE(writes, 3u);
  EXPECT_LE(std::filesystem::file_size(zip_), kBundleMaxZipBytes);
  const auto entries = read_archive(zip_);
  // Equal sizes: the earliest sources go first, and every one kept is in the archive.
  size_t dropped = 0;
  while (dropped < sources.size() && !find(entries, sources[dropped].first)) ++dropped;
  ASSERT_GT(dropped, 0u);
  // The loop above counts only the unbroken run of absent files at the start. The kept files plus
  // telemetry and manifest must account for the rest, so a gap further on would fail here.
  EXPECT_EQ(entries.size(), sources.size() - dropped + 2);
  std::string expected_skipped = "  \"skipped\": [\n";
  for (size_t i = 0; i < dropped; ++i)
    expected_skipped += "    {\"name\": \"" + sources[i].first + "\", \"reason\": \"zip_15mb_cap_exceeded\"}" +
                        (i + 1 < dropped ? ",\n" : "\n");
  EXPECT_NE(manifest_of(entries).find(expected_skipped + "  ]\n}\n"), std::string::npos);
  // One drop fewer, as the attempt before would have written it, is still over the budget.
  BundleManifestMeta before;
  // Rebuilds the state one drop earlier: dropped - 1 names are passed in as already skipped, so
  // the manifest has the same size, and the last file dropped is a source again. A second write
  // shows that one drop fewer was not enough.
  for (size_t i = 0; i + 1 < dropped; ++i) before.skipped.push_back({sources[i].first, "zip_15mb_cap_exceeded"});
  const BundleSourceList rest(sources.begin() + static_cast<long>(dropped) - 1, sources.end());
  const std::string check = dir_.file("check.zip");
  size_t check_writes = 0;
  ASSERT_TRUE(write_bundle_zip("{}", rest, check, before, clocks_, &check_writes));
  EXPECT_GE(check_writes, 2u);  // its first archive was over the budget
}

// The missing folder is not created, and a folder with contents cannot be replaced by a file, so
// both calls return false.
TEST_F(BundleZipWriterTest, FailedWriteKeepsTheExistingTargetAndLeavesNoStagingFile) {
  EXPECT_FALSE(write_bundle_zip("{}", {}, dir_.file("missing/x.zip"), {}, clocks_));
  // A target that cannot be replaced keeps what is there.
  const std::string target = dir_.file("target.zip");
  ASSERT_TRUE(write_file(dir_.file("target.zip/keep"), "keep") ||
              (std::filesystem::create_directories(target) && write_file(target + "/keep", "keep")));
  EXPECT_FALSE(write_bundle_zip("{}", {}, target, {}, clocks_));
  EXPECT_EQ(kel::test::read_file(target + "/keep"), "keep");
  // A finished archive replaces an old file.
  ASSERT_TRUE(write_file(zip_, "old"));
  EXPECT_TRUE(write_bundle_zip("{}", {}, zip_, {}, clocks_));
  EXPECT_EQ(read_archive(zip_).size(), 2u);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) left.push_back(e.path().filename());
  // directory_iterator gives no fixed order, hence the sort. The exact list also shows that
  // neither failure left a staging file or a folder called missing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"out.zip", "target.zip"}));
}

}  // namespace
}  // namespace kel::cli
