/*
 * Checks the way of a stagebox report from JSON text to files on disk, by direct calls on
 * temporary folders. One table of odd bodies runs through both the whole-text reader and the
 * piecewise stream, and later whole bodies go through both plain and staged storing, so the two
 * paths are held to one result. Storing, pruning by age and trimming by size work on real
 * directory trees, with links and foreign names among them. Tests that depend on dates pass the
 * fixed store_now(), which keeps folder names and retention limits independent of the day of the
 * run.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "cli/commands/json_member_stream.h"
#include "cli/commands/stagebox_listener.h"
#include "cli/commands/stagebox_report.h"
#include "cli/commands/stagebox_report_store.h"
#include "cli/commands/staged_stagebox_report.h"
#include "tests/support/temp_dir.h"

namespace kel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2030-05-06 07:08:09 UTC
StoreTime store_now() { return sys_days(year(2030) / 5 / 6) + hours(7) + minutes(8) + seconds(9); }

// One member lookup: body is the JSON text, perhaps cut short, name the member asked for and
// expected its value. An empty expected value stands both for a missing member and for one that
// cannot be used.
struct FieldCase {
  const char* body;
  const char* name;
  const char* expected;
};

const FieldCase kFieldCases[] = {
    {R"({"a":"x\/y"})", "a", "x/y"},
    {R"({"a":"\u0041"})", "a", "u0041"},
    {R"({"a":"l1\nl2\tx\r"})", "a", "l1\nl2\tx\r"},
    {R"({"s":"say \"a\":\"no\"","a":"yes"})", "a", "yes"},
    {R"({"s":"end\\","a":"yes"})", "a", "yes"},
    {R"({"s":"\\\"a\":1","a":"two"})", "a", "two"},
    {R"({"a" : 	 42, "b":1})", "a", "42"},
    {R"({"a":true})", "a", "true"},
    {R"({"a":{"k":"}{","n":{"m":1}},"b":2})", "a", R"({"k":"}{","n":{"m":1}})"},
    {R"({"a":{"k":"\"}"},"b":2})", "a", R"({"k":"\"}"})"},
    {R"({"a":{"k":1)", "a", ""},
    {R"({"a":"unterminated)", "a", "unterminated"},
    {R"({"a":"tail\)", "a", "tail\\"},
    {R"({"a")", "a", ""},
    {R"({"a":)", "a", ""},
    {R"({"b":1})", "a", ""},
    {R"({"list":["a",1],"a":"v"})", "a", "v"},
    {R"({"o":{"a":"inner"},"a":"outer"})", "a", "inner"},
    {R"({"a":"first","a":"second"})", "a", "first"},
    {R"({"a":{"a":1}})", "a", R"({"a":1})"},
    {R"({"aa":1,"a":2})", "a", "2"},
};

TEST(StageboxReportFieldTest, ReadsMembersTolerantly) {
  for (const FieldCase& c : kFieldCases) EXPECT_EQ(json_string_field(c.body, c.name), c.expected) << c.body;
}

// Every value the stream hands on, by member.
struct CollectedMembers final : IJsonMemberSink {
  // A value may arrive over several calls, so the bytes are added to the slot and not assigned.
  void append(size_t index, std::string_view bytes) override { values[index].append(bytes); }
  // Takes back what append already delivered. In {"a":{"k":1 the first bytes may have been passed
  // on before the end of the input shows that the object never closes, and the value must still
  // end up empty.
  void discard(size_t index) override { values[index].clear(); }
  // With a single slot this sink fits a stream that watches one name; a second name would bring
  // index 1, past the end of the array.
  std::string values[1];
};

// Cutting each body at every position puts the break inside names, escapes and literals in turn,
// so the stream has to carry its state from one write to the next. The cuts at 0 and at the full
// length also hand it an empty piece.
TEST(JsonMemberStreamTest, PiecesOfAnySizeGiveTheValuesOfTheWholeText) {
  for (const FieldCase& c : kFieldCases) {
    const std::string_view body = c.body;
    const std::string_view name = c.name;
    for (size_t split = 0; split <= body.size(); ++split) {
      CollectedMembers got;
      // The span views the local variable name as an array of one, which makes 0 the member's
      // index in the sink.
      JsonMemberStream stream(std::span<const std::string_view>(&name, 1), got);
      stream.write(body.substr(0, split));
      stream.write(body.substr(split));
      // The end of the text settles a value that is still open, so finish has to come before the
      // comparison: {"a":"unterminated keeps its text, {"a":{"k":1 becomes empty.
      stream.finish();
      EXPECT_EQ(got.values[0], c.expected) << c.body << " split at " << split;
    }
    CollectedMembers got;
    JsonMemberStream stream(std::span<const std::string_view>(&name, 1), got);
    // The view points at a loop variable that changes after each write, so a stream that kept the
    // view instead of its content would give wrong values here.
    for (char byte : body) stream.write(std::string_view(&byte, 1));
    stream.finish();
    EXPECT_EQ(got.values[0], c.expected) << c.body << " byte by byte";
  }
}

// A report needs a node_id that is not empty, and a missing or empty event_type becomes ondemand.
// The member sysinfo_json is a string with JSON inside, so one level of escapes comes off:
// {\"cpu\":1} turns into {"cpu":1}. It is a fallback, and the last body shows sysinfo winning over
// it.
TEST(StageboxReportFieldTest, ParsesReportAndFallsBackToSysinfoJson) {
  EXPECT_FALSE(parse_stagebox_report(R"({"boot_id":"b"})"));
  EXPECT_FALSE(parse_stagebox_report(R"({"node_id":""})"));
  const auto minimal = parse_stagebox_report(R"({"node_id":"box-1"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->event_type, "ondemand");
  const auto report = parse_stagebox_report(
      R"({"node_id":"n","event_type":"","sysinfo_json":"{\"cpu\":1}","dmesg":"d"})");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->event_type, "ondemand");
  EXPECT_EQ(report->sysinfo, R"({"cpu":1})");
  const auto object = parse_stagebox_report(R"({"node_id":"n","sysinfo":{"cpu":2},"sysinfo_json":"x"})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->sysinfo, R"({"cpu":2})");
}

// Dots and separators at the front are dropped before other bytes are replaced: "../../etc" gives
// "etc", but the real underscore in "_.x" stays. Replacement goes byte by byte, so two letters of
// two bytes each become four underscores. A name with nothing left takes the fallback.
TEST(StageboxReportStoreTest, SanitizesNamesToOneComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"../../etc", "etc"},   {"a/b c", "a_b_c"},         {"...", "unknown_node"}, {"", "unknown_node"},
      {"\xD0\xAF\xD1\x8F", "____"}, {"2024-01-02", "2024-01-02"}, {"/.\\x.", "x."},    {"a..b", "a..b"},
      {"_.x", "_.x"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sanitize_store_name(text, "unknown_node"), expected) << text;
}

// Gives each test its own empty store, with reports parsed from JSON and filed at the fixed time.
class StoreFixture : public ::testing::Test {
 protected:
  std::string store(const std::string& body) {
    // A failed parse is reported with EXPECT because ASSERT needs a function returning void. The
    // test then goes on with an empty path, the same result a failed store gives.
    const auto report = parse_stagebox_report(body);
    EXPECT_TRUE(report) << body;
    return report ? store_stagebox_report(*report, dir.path(), store_now()) : std::string();
  }
  std::string root() const { return dir.path(); }
  static std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before tests compare them
    // with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
  test::TempDir dir;
};

TEST_F(StoreFixture, FilesMinimalReportUnderNowWithNoFiles) {
  const std::string path = store(R"({"node_id":"box-1"})");
  EXPECT_EQ(path, root() + "/box-1/2030-05-06/07-08-09_ondemand");
  EXPECT_TRUE(names(path).empty());
}

TEST_F(StoreFixture, WritesEachNonEmptyTextAndTheEscapedStub) {
  const std::string path = store(
      R"({"node_id":"b","timestamp":"2030-05-05T23:59:58Z","event_type":"crash dump","stagebox_log":"a\nb",)"
      R"("stagebox_err":"e","dmesg":"d","crash_log":"c","boot_id":"x\",\"ber_errors\":5,\"ok\":\""})");
  EXPECT_EQ(path, root() + "/b/2030-05-05/23-59-58_crash_dump");
  EXPECT_EQ(names(path), (std::vector<std::string>{"crash_backtrace.log", "dmesg.log", "stagebox.err",
                                                    "stagebox.log", "sysinfo.json"}));
  EXPECT_EQ(test::read_file(path + "/stagebox.log"), "a\nb");
  // Unescaped, the boot_id reads x","ber_errors":5,"ok":" with its quotes. Written back as it is,
  // it would close its own string and add a ber_errors member of 5. The two lookups below show
  // that it remains one value.
  const std::string stub = test::read_file(path + "/sysinfo.json");
  EXPECT_EQ(stub, "{\n  \"boot_id\": \"x\\\",\\\"ber_errors\\\":5,\\\"ok\\\":\\\"\"\n}\n");
  EXPECT_EQ(json_string_field(stub, "boot_id"), R"(x","ber_errors":5,"ok":")");
  EXPECT_EQ(json_string_field(stub, "ber_errors"), "");
}

TEST_F(StoreFixture, TimestampLengthAndAgeDecideTheFolders) {
  // 18 characters: too short, filed under now.
  EXPECT_EQ(store(R"({"node_id":"n","timestamp":"2030-05-01T10:11:1"})"), root() + "/n/2030-05-06/07-08-09_ondemand");
  // 2030-04-29 lies exactly seven days before store_now() and still gets its own day folder. A
  // space between date and time is accepted as well as a T.
  EXPECT_EQ(store(R"({"node_id":"n","timestamp":"2030-04-29 10:11:12"})"), root() + "/n/2030-04-29/10-11-12_ondemand");
  // Older than the retention window, or no date at all: filed under now, and it survives.
  const std::string old = store(R"({"node_id":"n","event_type":"old","timestamp":"2030-04-28T10:11:12"})");
  EXPECT_EQ(old, root() + "/n/2030-05-06/07-08-09_old");
  // Storing also prunes old days, so a report put under 2030-04-28 would be removed by the very
  // call that filed it.
  EXPECT_TRUE(fs::is_directory(old));
  EXPECT_EQ(store(R"({"node_id":"n","event_type":"junk","timestamp":"yesterday, late"})"),
            root() + "/n/2030-05-06/07-08-09_junk");
}

// Both reports carry the same second and event, so they ask for the same folder name. A taken name
// gets a counter that starts at -2, and nothing is merged: the second folder holds its own
// dmesg.log and no crash log from the first.
TEST_F(StoreFixture, SameReportTwiceGetsTwoFolders) {
  const char* body = R"({"node_id":"n","timestamp":"2030-05-06T01:02:03","crash_log":"first"})";
  const std::string first = store(body);
  const std::string second = store(R"({"node_id":"n","timestamp":"2030-05-06T01:02:03","dmesg":"d"})");
  EXPECT_EQ(first, root() + "/n/2030-05-06/01-02-03_ondemand");
  EXPECT_EQ(second, first + "-2");
  EXPECT_EQ(names(second), std::vector<std::string>{"dmesg.log"});
  EXPECT_EQ(store(body), first + "-3");
}

// Pruning takes a date-named folder directly under the root for a day of reports, so a node called
// 2024-01-02 would look like an expired day without the prefix. The folder under other shows that
// filing a report for one node also prunes the old days of another.
TEST_F(StoreFixture, NodeNamedLikeADateIsPrefixed) {
  fs::create_directories(root() + "/other/2030-04-20");
  EXPECT_EQ(store(R"({"node_id":"2024-01-02"})"), root() + "/node_2024-01-02/2030-05-06/07-08-09_ondemand");
  EXPECT_FALSE(fs::exists(root() + "/other/2030-04-20"));
}

// With seven days kept and a now of 2030-05-06, the oldest day to stay is 2030-04-29. Later days
// stay too, and so do names that are no calendar date, such as one with month 13.
TEST(StageboxReportRetentionTest, KeepsDaySevenRemovesDayEight) {
  test::TempDir dir;
  for (const char* name : {"2030-04-28", "2030-04-29", "2030-05-06", "2030-05-07", "2030-13-01", "notadate"})
    fs::create_directories(dir.path() + "/node/" + name);
  prune_report_store(dir.path(), 7, store_now());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path() + "/node")) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"2030-04-29", "2030-05-06", "2030-05-07", "2030-13-01", "notadate"}));
}

// A real date-named folder at the root marks the store as flat: that day is pruned, and the dated
// folder below node is left as it is.
TEST(StageboxReportRetentionTest, PrunesFlatStoreAndLeavesLinksAlone) {
  test::TempDir flat;
  fs::create_directories(flat.path() + "/2030-01-01/x");
  fs::create_directories(flat.path() + "/node/2030-01-01");
  prune_report_store(flat.path(), 7, store_now());
  EXPECT_FALSE(fs::exists(flat.path() + "/2030-01-01"));
  EXPECT_TRUE(fs::exists(flat.path() + "/node/2030-01-01"));

  test::TempDir store;
  test::TempDir elsewhere;
  fs::create_directories(elsewhere.path() + "/2030-01-01/keep");
  fs::create_directory_symlink(elsewhere.path(), store.path() + "/linked");
  // A date-named link at the root must not make the store count as flat, or real/2030-01-01 would
  // be left standing. Neither link may be followed, which the surviving keep folder proves.
  fs::create_directory_symlink(elsewhere.path() + "/2030-01-01", store.path() + "/2030-01-02");
  fs::create_directories(store.path() + "/real/2030-01-01");
  prune_report_store(store.path(), 7, store_now());
  EXPECT_TRUE(fs::exists(elsewhere.path() + "/2030-01-01/keep"));
  EXPECT_FALSE(fs::exists(store.path() + "/real/2030-01-01"));
}

TEST(StageboxReportRetentionTest, HiddenFoldersLeftByACrashGoAfterAnHour) {
  test::TempDir store;
  // Creating a folder stamps it with the real clock, so its times are set by hand to fit the now
  // of 2030 that is passed to the pruning.
  const auto made_at = [&store](const std::string& name, StoreTime when) {
    fs::create_directories(store.path() + "/" + name);
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (store.path() + "/" + name).c_str(), times, 0), 0);
  };
  made_at(".incoming-old", store_now() - hours(2));
  made_at(".incoming-new", store_now() - minutes(10));
  // Age alone is not enough: at 200 hours this folder is far past the one hour limit, but it lacks
  // the .incoming- prefix and stays.
  made_at(".other", store_now() - hours(200));
  prune_report_store(store.path(), 7, store_now());
  EXPECT_FALSE(fs::exists(store.path() + "/.incoming-old"));
  EXPECT_TRUE(fs::exists(store.path() + "/.incoming-new"));
  EXPECT_TRUE(fs::exists(store.path() + "/.other"));
}

TEST(StageboxReportRootTest, UsesHomeDesktopOrSystemFolder) {
  {
    test::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(stagebox_report_root(), "/home/u/Desktop/KelvaneAudio/stagebox");
  }
  // A null, empty or /var/empty HOME offers no desktop to use, so the root falls back to the
  // system folder below KEL_SYSTEM_ROOT.
  for (const char* value : {static_cast<const char*>(nullptr), "", "/var/empty"}) {
    test::ScopedEnv home("HOME", value);
    test::ScopedEnv root("KEL_SYSTEM_ROOT", "/sys-root");
    EXPECT_EQ(stagebox_report_root(), "/sys-root/etc/KelvaneAudio/Logs/stagebox");
  }
}

TEST(StageboxReportStoreFailureTest, UnwritableRootGivesEmptyPath) {
  test::TempDir dir;
  // A plain file in the place of the root makes creating folders below it fail for any user,
  // whereas missing write permission would not stop a superuser.
  ASSERT_TRUE(test::write_file(dir.file("file"), "x"));
  StageboxReport report;
  report.node_id = "n";
  EXPECT_EQ(store_stagebox_report(report, dir.file("file"), store_now()), "");
}

}  // namespace
}  // namespace kel::cli

namespace kel::cli {
namespace {

// A word counts as a port when the whole of it is a number from 1 to 65535, and the last such word
// wins. So 70000, 0 and 12x are passed over, leaving the default 5106 or another valid word. The
// flag is case sensitive.
TEST(StageboxListenArgumentsTest, PortAndOnceFromAnyOrder) {
  struct Case {
    std::vector<const char*> args;
    uint16_t port;
    bool once;
  };
  const Case cases[] = {
      {{"7000", "--once"}, 7000, true}, {{"--once", "7000"}, 7000, true}, {{"70000"}, 5106, false},
      {{"abc"}, 5106, false},           {{"0", "6000"}, 6000, false},     {{"6000", "7000"}, 7000, false},
      {{"--ONCE", "12x"}, 5106, false}, {{}, 5106, false},
  };
  for (const Case& c : cases) {
    // The first two words take the places of program and command, so the arguments under test
    // begin at index 2.
    std::vector<const char*> argv{"kel-driver-cli", "stagebox-listen"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const StageboxListenArguments parsed = parse_stagebox_listen_arguments(int(argv.size()), argv.data());
    EXPECT_EQ(parsed.port, c.port) << c.args.size();
    EXPECT_EQ(parsed.once, c.once) << c.args.size();
  }
}

}  // namespace
}  // namespace kel::cli

namespace kel::cli {
namespace {

TEST(ReportStoreTrimTest, OldestReportsGoFirstAndLinkedFoldersAreNeitherCountedNorTouched) {
  test::TempDir dir;
  const std::string root = dir.file("store");
  const std::string outside = dir.file("outside");
  const auto put = [](const std::string& folder, size_t bytes, int age_s) {
    fs::create_directories(folder);
    ASSERT_TRUE(test::write_file(folder + "/stagebox.log", std::string(bytes, 'x')));
    // The folder's time is set after the file is written, since adding a file renews it. Ages
    // count back from the real clock because trim_report_store takes no time argument.
    const timespec times[2] = {{::time(nullptr) - age_s, 0}, {::time(nullptr) - age_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
  };
  put(root + "/a/2030-05-05/01-00-00_ondemand", 1000, 300);
  put(root + "/a/2030-05-06/01-00-00_ondemand", 1000, 200);
  put(root + "/b/2030-05-06/01-00-00_crash", 1000, 100);
  // This report is both the oldest and the largest. If a link to it were followed, its 100000
  // bytes would break the first quota and it would be the first to go.
  put(outside + "/2030-05-01/00-00-00_old", 100000, 900);
  fs::create_directory_symlink(outside, root + "/linked");
  fs::create_directory_symlink(outside + "/2030-05-01", root + "/a/2030-05-01");

  // Three reports of 1000 bytes make exactly 3000, and a store that just fills its quota is not
  // over it.
  const ReportStoreTrim none = trim_report_store(root, {3000, 2000}, "");
  EXPECT_EQ(none.reports, 0u);
  EXPECT_EQ(report_store_trim_line(none), "");

  const std::string newest = root + "/b/2030-05-06/01-00-00_crash";
  // Removing the report aged 300 seconds leaves 2000 bytes, still over 1500; removing the one aged
  // 200 seconds leaves 1000, which fits.
  const ReportStoreTrim trim = trim_report_store(root, {1500, 2000}, newest);
  EXPECT_EQ(trim.reports, 2u);
  EXPECT_EQ(trim.bytes, 2000u);
  EXPECT_EQ(report_store_trim_line(trim),
            "[KEL-DRIVER-CLI] Report store over its quota: removed the 2 oldest report(s), 2000 bytes.\n");
  // The day folder itself is gone, not just the report in it, once its last report has been
  // removed.
  EXPECT_FALSE(fs::exists(root + "/a/2030-05-05"));
  EXPECT_FALSE(fs::exists(root + "/a/2030-05-06"));
  EXPECT_TRUE(fs::exists(newest + "/stagebox.log"));
  EXPECT_TRUE(fs::exists(outside + "/2030-05-01/00-00-00_old/stagebox.log"));

  // The report just filed stays even when it alone is over the quota.
  EXPECT_EQ(trim_report_store(root, {10, 10}, newest).reports, 0u);
  EXPECT_TRUE(fs::exists(newest));
}

}  // namespace
}  // namespace kel::cli

namespace kel::cli {
namespace {

// Every file under folder with its contents, by name.
std::map<std::string, std::string> files_in(const std::string& folder) {
  // Comparing two such maps checks names and contents at once, whatever order the directory is
  // listed in. Subfolders are not descended into.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder))
    files[entry.path().filename().string()] = test::read_file(entry.path().string());
  return files;
}

// Stages body in pieces of piece_bytes and publishes it at store_now(); the folder, or empty.
std::string stage(const std::string& root, std::string_view body, size_t piece_bytes) {
  // The calls have to come in this order: finish turns the written text into a report, and publish
  // needs that report to name the folder. The last piece may be shorter, as 10 bytes in pieces of
  // 7 go in as 7 and 3. A piece_bytes of zero would never end the loop.
  StagedStageboxReport staged(root);
  EXPECT_TRUE(staged.open());
  for (size_t at = 0; at < body.size(); at += piece_bytes) staged.write(body.substr(at, piece_bytes));
  const auto report = staged.finish();
  if (!report) return {};
  return staged.publish(*report, store_now());
}

TEST(StagedStageboxReportTest, FilesWhatTheWholeBodyParseFilesInPiecesOfAnySize) {
  // This is text already escaped for JSON, where \\n in the source is a backslash and an n in the
  // body. The long run of x spreads the log over many writes.
  const std::string log = "boot\\n\\t\\\\ \\\"q\\\" " + std::string(200000, 'x') + "\\nend";
  const std::string bodies[] = {
      R"({"node_id":"box\/1","timestamp":"2030-05-05T23:59:58Z","event_type":"crash","stagebox_log":")" + log +
          R"(","stagebox_err":"e","dmesg":"d\n","crash_log":"c","sysinfo":{"cpu":{"t":"}"}},"sysinfo_json":"x"})",
      R"({"sysinfo_json":"{\"a\":1}","node_id":"n","sysinfo":""})",
      R"({"node_id":"n","boot_id":"b\"1","sysinfo":{"never":"closes")",
      R"({"node_id":"n","dmesg":"","crash_log":{"k":1},"stagebox_err":"tail\)",
  };
  for (const std::string& body : bodies) {
    test::TempDir whole;
    const auto parsed = parse_stagebox_report(body);
    ASSERT_TRUE(parsed) << body;
    // The expected folder comes from the plain path, so the test proves that both paths agree,
    // also on bodies cut off in an object or after a backslash.
    const std::string expected = store_stagebox_report(*parsed, whole.path(), store_now());
    ASSERT_FALSE(expected.empty());
    // The sizes reach from single bytes to one past 64 KiB, and body.size() gives the whole text
    // in one write.
    for (size_t piece : {size_t(1), size_t(7), size_t(4096), size_t(65537), body.size()}) {
      if (piece == 1 && body.size() > 4096) continue;  // byte by byte only where it stays quick
      // Each size gets a fresh root, as filing the same report again in one store would add a
      // counter to the folder name.
      test::TempDir root;
      const std::string folder = stage(root.path(), body, piece);
      EXPECT_EQ(folder.substr(root.path().size()), expected.substr(whole.path().size())) << piece;
      if (folder.empty()) continue;
      EXPECT_EQ(files_in(folder), files_in(expected)) << body.substr(0, 60) << " in pieces of " << piece;
      // Nothing is left of the hidden folder the report was put together in.
      EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
    }
  }
}

TEST(StagedStageboxReportTest, BodyNamingNoNodeLeavesNothing) {
  test::TempDir root;
  {
    // The inner block ends the staged object before the store is looked at, so whatever its
    // destructor clears is gone by then.
    StagedStageboxReport staged(root.path());
    ASSERT_TRUE(staged.open());
    staged.write(R"({"boot_id":"b","stagebox_log":")" + std::string(300000, 'l') + "\"}");
    EXPECT_FALSE(staged.finish());
  }
  EXPECT_TRUE(fs::is_empty(root.path()));
}

// A failed open does not stop the reading: finish still returns the report with its node_id, so a
// caller can name the sender even though publish then gives an empty path.
TEST(StagedStageboxReportTest, UnwritableStoreStillTellsTheReportAndFailsToPublish) {
  test::TempDir dir;
  ASSERT_TRUE(test::write_file(dir.file("file"), "x"));
  StagedStageboxReport staged(dir.file("file"));
  std::string why;
  EXPECT_FALSE(staged.open(&why));
  EXPECT_NE(why.find(dir.file("file")), std::string::npos) << why;
  staged.write(R"({"node_id":"n","stagebox_log":"L"})");
  const auto report = staged.finish();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->node_id, "n");
  EXPECT_EQ(staged.publish(*report, store_now(), &why), "");
  EXPECT_FALSE(why.empty());
}

// The boot_id is ten bytes over the limit. It is shortened to exactly the limit, and the report is
// still accepted.
TEST(StagedStageboxReportTest, ShortMembersAreCutAtTheirLimit) {
  test::TempDir root;
  StagedStageboxReport staged(root.path());
  ASSERT_TRUE(staged.open());
  staged.write(R"({"node_id":"n","boot_id":")" + std::string(StagedStageboxReport::kShortMemberMaxBytes + 10, 'b') + "\"}");
  const auto report = staged.finish();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->boot_id.size(), StagedStageboxReport::kShortMemberMaxBytes);
}

}  // namespace
}  // namespace kel::cli
