// Opening a bundle: the entry list and map under their caps, the unreadable-archive record, and the
// reading rules every pass uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cli/inspect/inspect_bundle.h"
#include "cli/inspect/json_reading.h"
#include "tests/support/bundle_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace {

using kel::cli::BundleInspection;
using kel::cli::SuspectCategory;
using kel::test::BundleFixture;
using kel::test::BundleFixtureRow;
using kel::test::ZipMethod;

// Checks how a bundle is opened and how JSON members are read from it. The fixture class writes
// hand-made archives into a temporary folder, runs the inspection on them and compares the
// returned record; one test calls the archive reader directly to see the entry map as well.
// Helpers make manifests of an exact size, rewrite the end records of an archive into their ZIP64
// form and measure the peak memory of a call. The last group of tests needs no archive and calls
// the JSON reading functions on plain texts.
constexpr uint64_t kEightMiB = 8388608;

// A manifest of exactly size bytes (spaces before the closing brace).
std::string manifest_of_size(uint64_t size, int schema = 2) {
  std::string text = "{\"schema_version\":" + std::to_string(schema);
  // One byte is kept for the closing brace. With schema 2 the text before the padding has 19
  // bytes, so a size of 200 gets 180 spaces and the brace. The size must be at least one more than
  // that text, or the unsigned subtraction wraps.
  text.append(size - text.size() - 1, ' ');
  return text + "}";
}

// An archive that cannot be opened leaves only the path and the verdict. Even the blind spots stay
// empty, unlike those of an empty archive, which opens and lists its missing inputs.
void expect_unreadable(const BundleInspection& r, const std::string& path) {
  EXPECT_FALSE(r.archive_opened);
  EXPECT_EQ(r.zip_path, path);
  EXPECT_EQ(r.category, SuspectCategory::kUnreadableArchive);
  EXPECT_EQ(r.primary_suspect, "unreadable_archive");
  EXPECT_EQ(r.verdict_summary, "Не удалось открыть ZIP-архив: " + path);
  EXPECT_TRUE(r.entries.empty());
  EXPECT_TRUE(r.findings.empty());
  EXPECT_TRUE(r.evidence.empty());
  EXPECT_TRUE(r.blind_spots.empty());
  EXPECT_TRUE(r.timeline.empty());
  EXPECT_FALSE(r.has_manifest);
}

// Bundles written into a temporary folder and inspected from there.
class InspectionFrame : public ::testing::Test {
 protected:
  // Writes the bundle as name and inspects it.
  BundleInspection inspect(const BundleFixture& fixture, const kel::cli::BundleReadLimits& limits = {},
                           const std::string& name = "b.zip") {
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a record. After a failed write the inspection still runs.
    EXPECT_TRUE(fixture.write(dir.file(name)));
    return kel::cli::inspect_bundle(dir.file(name), limits);
  }

  // GoogleTest builds a new fixture object for each test, so tests can reuse a name such as b.zip
  // without meeting each other's files.
  kel::test::TempDir dir;
};

TEST_F(InspectionFrame, FilesThatAreNoZipArchiveGiveTheUnreadableRecord) {
  ASSERT_TRUE(kel::test::write_file(dir.file("notes.txt"), "not a zip at all\n"));
  ASSERT_TRUE(kel::test::write_file(dir.file("empty.zip"), ""));
  BundleFixture fixture;
  fixture.add("bundle_manifest.json", manifest_of_size(200)).add("KelvaneAudio.log", std::string(5000, 'x'));
  const std::string whole = fixture.archive();
  // The end record of an archive without a comment has 22 bytes. Cutting 30 removes it whole and
  // eight bytes of the central directory before it.
  ASSERT_TRUE(fixture.write(dir.file("cut.zip"), whole.size() - 30));
  // The last path is the folder itself, which exists but is not a file.
  for (const std::string& path : {dir.file("missing.zip"), dir.file("notes.txt"), dir.file("empty.zip"),
                                  dir.file("cut.zip"), dir.path()}) {
    SCOPED_TRACE(path);
    expect_unreadable(kel::cli::inspect_bundle(path), path);
  }
}

TEST_F(InspectionFrame, AnEmptyArchiveOpensCleanWithItsMissingInputs) {
  const BundleInspection r = inspect(BundleFixture());
  EXPECT_TRUE(r.archive_opened);
  EXPECT_TRUE(r.entries.empty());
  // The missing inputs are noted, yet they do not move the verdict away from clean.
  EXPECT_EQ(r.blind_spots, (std::vector<std::string>{"legacy_bundle_without_manifest", "driver_log_missing"}));
  EXPECT_EQ(r.category, SuspectCategory::kClean);
  EXPECT_EQ(r.primary_suspect, "clean");
  EXPECT_EQ(r.verdict_summary, "Аномалий звукового тракта в архиве не обнаружено.");
}

TEST_F(InspectionFrame, EntriesAreListedInArchiveOrderAndTheLastOfANameWins) {
  // The folder row is not listed, while the repeated manifest name is listed twice. The later copy
  // supplies the values: schema 3 and release "second".
  const BundleInspection r = inspect(BundleFixture({
      {"logs/", "", ZipMethod::kStored, true},
      {"bundle_manifest.json", "{\"schema_version\":2,\"release\":\"first\"}"},
      {"b.txt", "stored", ZipMethod::kStored},
      {"bundle_manifest.json", "{\"schema_version\":3,\"release\":\"second\"}", ZipMethod::kStored},
      {"a.txt", "x"},
  }));
  EXPECT_EQ(r.entries,
            (std::vector<std::string>{"bundle_manifest.json", "b.txt", "bundle_manifest.json", "a.txt"}));
  EXPECT_EQ(r.manifest_schema_version, 3u);
  EXPECT_EQ(r.release, "second");
}

TEST_F(InspectionFrame, EntriesOverEightMibOrWithABadCrcAreListedButAbsent) {
  struct Case {
    BundleFixtureRow manifest;
    bool read;
  };
  // The limit is inclusive: 8388608 bytes are read, 8388609 are not, whether deflated or stored.
  // The last two rows are small, so only their wrong CRC can keep them out.
  const Case cases[] = {
      {{"bundle_manifest.json", manifest_of_size(kEightMiB)}, true},
      {{"bundle_manifest.json", manifest_of_size(kEightMiB + 1)}, false},
      {{"bundle_manifest.json", manifest_of_size(kEightMiB + 1), ZipMethod::kStored}, false},
      {{"bundle_manifest.json", manifest_of_size(300), ZipMethod::kDeflated, false, 0, true}, false},
      {{"bundle_manifest.json", manifest_of_size(300), ZipMethod::kStored, false, 0, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest.content.size());
    const BundleInspection r = inspect(BundleFixture({c.manifest}));
    EXPECT_TRUE(r.archive_opened);
    EXPECT_EQ(r.entries, std::vector<std::string>{"bundle_manifest.json"});
    EXPECT_EQ(r.has_manifest, c.read);
    EXPECT_EQ(r.manifest_schema_version, c.read ? 2u : 0u);
    // A manifest that is listed but not read counts as missing, and that blind spot comes before
    // the one for the driver log.
    EXPECT_EQ(r.blind_spots.front(), c.read ? "driver_log_missing" : "legacy_bundle_without_manifest");
  }
}

TEST_F(InspectionFrame, CapsListEntriesWithoutReadingThemAndSayItOnce) {
  BundleFixture fixture;
  fixture.add("a.txt", "123456").add("b.txt", "123456").add("bundle_manifest.json", "{}").add("c.txt", "1").add("d.txt", "2");
  ASSERT_TRUE(fixture.write(dir.file("b.zip")));

  kel::cli::BundleReadLimits content_cap;
  // Traced with a cap of 10: a.txt brings the total to 6, b.txt would make it 12 and is left out,
  // the manifest makes it 8, c.txt 9 and d.txt exactly 10. An entry left out uses up nothing, and
  // later ones that still fit are read.
  content_cap.content_max_bytes = 10;
  BundleInspection r;
  r.zip_path = dir.file("b.zip");
  kel::cli::BundleEntryMap entries;
  // Called directly because the map of contents is not part of the record that inspect_bundle
  // returns.
  ASSERT_TRUE(kel::cli::read_bundle_archive(r, entries, content_cap));
  EXPECT_EQ(r.entries.size(), 5u);
  EXPECT_EQ(entries.count("a.txt"), 1u);
  EXPECT_EQ(entries.count("b.txt"), 0u);  // would pass the cap
  EXPECT_EQ(entries.count("bundle_manifest.json"), 1u);
  EXPECT_EQ(entries.count("d.txt"), 1u);
  EXPECT_EQ(r.blind_spots, std::vector<std::string>{"inspection_size_cap_reached"});

  kel::cli::BundleReadLimits count_cap;
  // Unlike the content cap, the count cap also shortens the list: the two entries after the third
  // do not appear in it.
  count_cap.max_entries = 3;
  const BundleInspection counted = inspect(fixture, count_cap);
  EXPECT_EQ(counted.entries, (std::vector<std::string>{"a.txt", "b.txt", "bundle_manifest.json"}));
  EXPECT_TRUE(counted.has_manifest);
  EXPECT_EQ(counted.blind_spots.front(), "inspection_size_cap_reached");
  // Two entries fall past the cap, but the notice must not be repeated for each.
  EXPECT_EQ(std::count(counted.blind_spots.begin(), counted.blind_spots.end(), "inspection_size_cap_reached"), 1);
}

// A "VmHWM:" (peak resident since the last reset) or "VmRSS:" line of /proc/self/status, in KiB;
// -1 when it cannot be read.
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The search is tied to position 0, so only a line that starts with the field matches.
    // std::stol skips the blanks before the number and stops at the unit after it.
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// The resident size before a call and its peak during it, in KiB; nothing, without calling, when the
// peak cannot be reset here.
struct PeakResident {
  // The same -1 that status_kib gives on failure, so the callers' check for a value above 0 covers
  // both.
  long before = -1;
  long during = -1;
};
std::optional<PeakResident> peak_resident_over(const std::function<void()>& call) {
  std::ofstream reset("/proc/self/clear_refs");
  // On Linux, writing 5 to clear_refs sets the peak resident size back to the current one. Without
  // this the peak of earlier tests in the process would be measured.
  reset << "5";
  // The write sits in the stream's buffer until it is closed, so a refusal by the kernel shows in
  // the stream state only after this line.
  reset.close();
  if (!reset) return std::nullopt;
  PeakResident peak;
  peak.before = status_kib("VmRSS:");
  call();
  peak.during = status_kib("VmHWM:");
  return peak;
}

TEST_F(InspectionFrame, ABombOfHighlyCompressedEntriesStaysUnderAHundredMib) {
  BundleFixture fixture;
  // 200 entries of 8 MiB unpack to 1600 MiB. Each one is within the limit for a single entry, so
  // only the cap on the total can hold the memory down.
  for (int i = 0; i < 200; ++i) {
    fixture.add(BundleFixtureRow{"zeros/" + std::to_string(i) + ".bin", "", ZipMethod::kDeflated, false, kEightMiB});
  }
  fixture.add("bundle_manifest.json", "{\"schema_version\":2}");
  ASSERT_TRUE(fixture.write(dir.file("bomb.zip")));

  const std::optional<PeakResident> peak = peak_resident_over([&] {
    const BundleInspection r = kel::cli::inspect_bundle(dir.file("bomb.zip"));
    EXPECT_EQ(r.entries.size(), 201u);
    EXPECT_FALSE(r.has_manifest);  // listed after the content cap was full
    EXPECT_EQ(std::count(r.blind_spots.begin(), r.blind_spots.end(), "inspection_size_cap_reached"), 1);
  });
  if (!peak) GTEST_SKIP() << "the peak resident size cannot be reset here";
  // A failed reading of -1 would make the difference below meaningless.
  ASSERT_GT(peak->before, 0);
  // Both values are in KiB, so the bound is 100 MiB. Taking the difference leaves out what the
  // process held before the call.
  EXPECT_LT(peak->during - peak->before, 100 * 1024)
      << "peak " << peak->during << " KiB from " << peak->before << " KiB";
}

// Little-endian fields for hand-made zip records.
void put_le(std::string& out, uint64_t value, int bytes) {
  // Lowest byte first: 0x06064b50 with four bytes becomes 50 4b 06 06. Bits above the given width
  // are dropped.
  for (int i = 0; i < bytes; ++i) out.push_back(char((value >> (8 * i)) & 0xFF));
}
uint64_t get_le(const std::string& in, size_t at, int bytes) {
  uint64_t value = 0;
  // Goes from the highest byte down, so 34 12 gives 0x1234. The cast to uint8_t matters where char
  // is signed: a byte of 0xFF would otherwise extend to all ones and overwrite the higher bytes.
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | uint8_t(in[at + size_t(i)]);
  return value;
}

// The archive with its end record replaced by the ZIP64 end record, its locator and an end record
// whose fields all say "see ZIP64", followed by comment.
std::string as_zip64(const std::string& archive, const std::string& comment) {
  // Holds only for an archive without a comment, whose last 22 bytes are the end record. The next
  // three lines read the entry count, the directory size and the directory offset from it.
  const size_t end = archive.size() - 22;
  const uint64_t count = get_le(archive, end + 10, 2);
  const uint64_t directory_size = get_le(archive, end + 12, 4);
  const uint64_t directory = get_le(archive, end + 16, 4);
  std::string out = archive.substr(0, end);
  put_le(out, 0x06064b50, 4);
  // The size of the rest of the record, without the signature and this field: 2+2+4+4 bytes, then
  // four fields of 8, make 44.
  put_le(out, 44, 8);
  // Version 4.5 of the ZIP format, the one that brought ZIP64, as both the writing and the needed
  // version.
  put_le(out, 45, 2);
  put_le(out, 45, 2);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  put_le(out, count, 8);
  put_le(out, count, 8);
  put_le(out, directory_size, 8);
  put_le(out, directory, 8);
  put_le(out, 0x07064b50, 4);
  put_le(out, 0, 4);
  // The ZIP64 record was put where the old end record began, so that offset is what the locator
  // has to name.
  put_le(out, end, 8);
  put_le(out, 1, 4);
  put_le(out, 0x06054b50, 4);
  put_le(out, 0xFFFF, 2);
  put_le(out, 0xFFFF, 2);
  put_le(out, 0xFFFF, 2);
  put_le(out, 0xFFFF, 2);
  put_le(out, 0xFFFFFFFF, 4);
  put_le(out, 0xFFFFFFFF, 4);
  // Has to equal the number of comment bytes that follow; the field has 16 bits, so a comment can
  // have at most 65535.
  put_le(out, comment.size(), 2);
  return out + comment;
}

TEST_F(InspectionFrame, ArchivesWithZip64EndRecordsAndACommentAreRead) {
  BundleFixture fixture;
  fixture.add("bundle_manifest.json", "{\"schema_version\":2}");
  fixture.add(BundleFixtureRow{"dir/", "", ZipMethod::kStored, true});
  fixture.add("x/stored", "plain", ZipMethod::kStored);
  ASSERT_TRUE(kel::test::write_file(dir.file("b.zip"), as_zip64(fixture.archive(), "a comment")));
  const BundleInspection r = kel::cli::inspect_bundle(dir.file("b.zip"));
  ASSERT_TRUE(r.archive_opened);
  EXPECT_TRUE(r.has_manifest);
  EXPECT_EQ(r.manifest_schema_version, 2u);
  EXPECT_EQ(r.entries, (std::vector<std::string>{"bundle_manifest.json", "x/stored"}));
  // Cut anywhere in its end records, it is no archive.
  const std::string whole = as_zip64(fixture.archive(), "");
  // The end records take 56, 20 and 22 bytes, 98 together. Cuts of 1 and 20 fall inside the last
  // one, 22 removes it exactly, 40 reaches into the locator and 76 into the ZIP64 record.
  for (size_t cut : {1, 20, 22, 40, 76}) {
    ASSERT_TRUE(kel::test::write_file(dir.file("cut.zip"), whole.substr(0, whole.size() - cut)));
    EXPECT_FALSE(kel::cli::inspect_bundle(dir.file("cut.zip")).archive_opened) << cut;
  }
}

TEST_F(InspectionFrame, BytesAfterTheEndRecordAndEntriesOfOtherMethodsAreRead) {
  BundleFixture fixture;
  fixture.add("bundle_manifest.json", "{\"schema_version\":2}");
  // The end record is no longer at the end of the file, so it has to be found by searching back
  // over 14 foreign bytes.
  ASSERT_TRUE(kel::test::write_file(dir.file("tail.zip"), fixture.archive() + "trailing bytes"));
  EXPECT_TRUE(kel::cli::inspect_bundle(dir.file("tail.zip")).has_manifest);

  const std::string bzip2 = dir.file("bzip2.zip");
  // Python's zipfile writes the bzip2 entry, as the archives built here by the fixture use only
  // the stored and deflated methods. The path goes in as an argument, so it needs no quoting
  // inside the script.
  ASSERT_EQ(kel::test::run_tool({"/usr/bin/python3", "-c",
                                 "import sys, zipfile\n"
                                 "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_BZIP2) as z:\n"
                                 "    z.writestr('bundle_manifest.json', '{\"schema_version\":3}')\n",
                                 bzip2}),
            0);
  const BundleInspection r = kel::cli::inspect_bundle(bzip2);
  EXPECT_TRUE(r.has_manifest);
  EXPECT_EQ(r.manifest_schema_version, 3u);
}

// An entry of about bytes bytes that parses into millions of empty objects: [{},{},...].
std::string many_empty_objects(uint64_t bytes) {
  // Each further object adds three bytes, and the loop keeps one free for the closing bracket, so
  // the text does not pass the wanted size. For 3000 it stops at 2997, which gives 999 objects in
  // 2998 bytes.
  std::string text = "[{}";
  text.reserve(bytes);
  while (text.size() + 4 <= bytes) text += ",{}";
  return text + "]";
}

TEST_F(InspectionFrame, JsonEntriesThatWouldParseIntoHugeDocumentsAreLeftOutWithinAHundredMib) {
  BundleFixture fixture;
  fixture.add("bundle_manifest.json", "{\"schema_version\":2}");
  // The text has 8388607 bytes and so passes the size limit for an entry; what must stop it is the
  // size of the parsed document. The panel state below is exactly 8 MiB of nested arrays, over
  // four million levels deep.
  fixture.add("driver_telemetry.json", many_empty_objects(kEightMiB));
  fixture.add("panel_state.json", std::string(kEightMiB / 2, '[') + std::string(kEightMiB / 2, ']'));
  ASSERT_TRUE(fixture.write(dir.file("b.zip")));

  const std::optional<PeakResident> peak = peak_resident_over([&] {
    const BundleInspection r = kel::cli::inspect_bundle(dir.file("b.zip"));
    EXPECT_TRUE(r.has_manifest);
    EXPECT_EQ(std::count(r.blind_spots.begin(), r.blind_spots.end(), "inspection_size_cap_reached"), 1);
    // The telemetry left out reads as telemetry that did not parse.
    EXPECT_EQ(std::count(r.blind_spots.begin(), r.blind_spots.end(), "driver_shm_unavailable"), 1);
  });
  if (!peak) GTEST_SKIP() << "the peak resident size cannot be reset here";
  ASSERT_GT(peak->before, 0);
#if defined(__SANITIZE_ADDRESS__)
  // Reached after the checks on the record have run, so a build with the address sanitizer gives
  // up only the memory bound.
  GTEST_SKIP() << "the sanitizer's red zones and quarantine weigh more than the document: peak " << peak->during
               << " KiB";
#endif
  EXPECT_LT(peak->during - peak->before, 100 * 1024)
      << "peak " << peak->during << " KiB from " << peak->before << " KiB";
}

TEST(InspectionReadingRules, BoundedParseGivesTheDocumentOfTheFullParse) {
  // Valid and broken texts are mixed, with a repeated key, escapes and the largest unsigned 64-bit
  // number, because the bounded parser must agree with the library on each of them.
  for (const char* text : {R"({"a":1,"b":[true,false,null,-2,3.5,"s"],"c":{"d":{}}})", R"({"k":1,"k":2})", "[]",
                           "[[[[]]]]", R"("just text")", "7", "", "{", "[1,]", "{} {}", R"({"a":"\u00e9\n"})",
                           "18446744073709551615", "-1e300"}) {
    SCOPED_TRACE(text);
    // Starts as true, so the check below proves that the call itself sets it to false.
    bool too_large = true;
    const nlohmann::json bounded = kel::cli::parse_json_quietly(text, &too_large);
    const nlohmann::json full = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(too_large);
    EXPECT_EQ(bounded.is_discarded(), full.is_discarded());
    // A discarded value does not compare equal even to another discarded one, so the documents are
    // compared only when the text parsed.
    if (!full.is_discarded()) {
      EXPECT_EQ(bounded, full);
    }
  }
}

TEST(InspectionReadingRules, DocumentsOverTheBoundReadAsDiscarded) {
  // 999 empty objects, too many for a bound of 1000 but well within one of 1 MiB. The flag must go
  // up on the first call and down again on the second.
  const std::string text = many_empty_objects(3000);
  bool too_large = false;
  EXPECT_TRUE(kel::cli::parse_json_quietly(text, &too_large, 1000).is_discarded());
  EXPECT_TRUE(too_large);
  const nlohmann::json whole = kel::cli::parse_json_quietly(text, &too_large, 1024 * 1024);
  EXPECT_FALSE(too_large);
  ASSERT_TRUE(whole.is_array());
  EXPECT_EQ(whole.size(), size_t(std::count(text.begin(), text.end(), '{')));
  // A text that is no JSON is not too large.
  EXPECT_TRUE(kel::cli::parse_json_quietly("[" + text, &too_large, 1024 * 1024).is_discarded());
  EXPECT_FALSE(too_large);
}

// The five reading functions over one member value (absent when json is empty).
struct ReadingCase {
  const char* json;
  // Expected results follow in the order of the calls. Their fallbacks are 42, 0, -1.5, true and
  // "fb".
  uint64_t u64;
  int64_t i64;
  double dbl;
  bool boolean;
  const char* text;
};

TEST(InspectionReadingRules, MembersOfEveryTypeReadAsTheirValueOrFallback) {
  const double big = 1e300;
  // Fractions are cut towards zero, so 2.9 gives 2. Negative numbers have no unsigned value and
  // give 42, and 1e300 fits neither integer type. The largest unsigned integer wraps to -1 when
  // read as signed, while 9223372036854775807.0 rounds up to 2^63 as a double, which fits unsigned
  // but not signed. The string "7" is not turned into a number, nor a number into a string.
  const ReadingCase cases[] = {
      {"5", 5, 5, 5.0, true, "fb"},
      {"-5", 42, -5, -5.0, true, "fb"},
      {"2.9", 2, 2, 2.9, true, "fb"},
      {"-2.9", 42, -2, -2.9, true, "fb"},
      {"1e300", 42, 0, big, true, "fb"},
      {"-1e300", 42, 0, -big, true, "fb"},
      {"18446744073709551615", 18446744073709551615ull, -1, 18446744073709551615.0, true, "fb"},
      {"9223372036854775807.0", 9223372036854775808ull, 0, 9223372036854775808.0, true, "fb"},
      {"\"7\"", 42, 0, -1.5, true, "7"},
      {"null", 42, 0, -1.5, true, "fb"},
      {"false", 42, 0, -1.5, false, "fb"},
      {"[1]", 42, 0, -1.5, true, "fb"},
      {"", 42, 0, -1.5, true, "fb"},
  };
  for (const ReadingCase& c : cases) {
    SCOPED_TRACE(c.json);
    // An empty json field builds an object without the member k, which tests absence and not an
    // empty value.
    const std::string text = *c.json ? std::string("{\"k\":") + c.json + "}" : "{\"other\":1}";
    const nlohmann::json doc = kel::cli::parse_json_quietly(text);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(kel::cli::json_member_u64_or(doc, "k", 42), c.u64);
    EXPECT_EQ(kel::cli::json_member_i64_or(doc, "k"), c.i64);
    EXPECT_EQ(kel::cli::json_member_double_or(doc, "k", -1.5), c.dbl);
    EXPECT_EQ(kel::cli::json_member_bool_or(doc, "k", true), c.boolean);
    EXPECT_EQ(kel::cli::json_member_string_or(doc, "k", "fb"), c.text);
  }
}

TEST(InspectionReadingRules, DocumentsThatAreNoObjectGiveTheFallbacks) {
  // Two of these texts do not parse at all, the others give an array, a number and a string. A
  // lookup by name must give the fallback for each of them and not throw.
  for (const char* text : {"[{\"k\":1}]", "{\"k\":", "", "7", "\"k\""}) {
    SCOPED_TRACE(text);
    const nlohmann::json doc = kel::cli::parse_json_quietly(text);
    EXPECT_EQ(kel::cli::json_member_u64_or(doc, "k", 42), 42u);
    EXPECT_EQ(kel::cli::json_member_i64_or(doc, "k"), 0);
    EXPECT_EQ(kel::cli::json_member_double_or(doc, "k", -1.5), -1.5);
    EXPECT_TRUE(kel::cli::json_member_bool_or(doc, "k", true));
    EXPECT_EQ(kel::cli::json_member_string_or(doc, "k", "fb"), "fb");
  }
}

}  // namespace
