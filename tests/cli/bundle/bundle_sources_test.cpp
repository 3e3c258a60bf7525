/*
 * Checks how the bundle command collects its sources and what it then writes and prints, using
 * real files in a sandbox. In BundleSourcesTest a test lays out files with put(), calls a
 * collecting or formatting function and compares c_.sources or the text that comes back.
 * BundleCommandTest builds on the same fixture and drives run_bundle_command from its arguments to
 * the finished archive, with callbacks in place of the driver and the journal. SetUp has to empty
 * the shared folders first: the collectors look in fixed places, so a leftover file would become
 * an extra entry.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include "cli/bundle/bundle_build_info.h"
#include "cli/bundle/bundle_command.h"
#include "cli/bundle/bundle_report_sources.h"
#include "cli/bundle/driver_bundle_sources.h"
#include "common/telemetry/telemetry_page_writer.h"
#include "observation/measurement_report.h"
#include "platform/paths.h"
#include "platform/unified_log.h"
#include "tests/cli/bundle/bundle_archive_reader.h"
#include "tests/support/temp_dir.h"

namespace kel::cli {
namespace {

namespace fs = std::filesystem;
using kel::test::ScopedEnv;
using kel::test::write_file;

// Every test runs in the sandbox: HOME, the temporary folder and the system root are its own.
std::string sandboxed(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  return path;
}
// HOME must be set when this runs: getenv gives a null pointer for an unset variable, and building
// a std::string from that is undefined behaviour.
std::string home() { return std::getenv("HOME"); }
std::string root() { return kel::platform::paths::system_root(); }

class BundleSourcesTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp at once and GoogleTest then skips the test body. The two checks
  // therefore stand before the first remove_all; without them a run outside the sandbox would
  // delete a real home folder.
  void SetUp() override {
    // Only the sandbox's own folders are emptied between tests.
    ASSERT_FALSE(root().empty()) << "run through tests/netns-run";
    ASSERT_EQ(fs::path(root()).parent_path(), fs::path(home()).parent_path()) << "run through tests/netns-run";
    fs::remove_all(root());
    fs::remove_all(home());
    fs::create_directories(home());
    fs::create_directories(kel::platform::paths::tmp_dir());
    // The folder itself stays and only its contents go. test_dir_ already exists by now, so it has
    // to lie outside this folder; tmp_is_empty() depends on that too.
    for (const auto& e : fs::directory_iterator(kel::platform::paths::tmp_dir())) fs::remove_all(e.path());
    c_.temp_dir = test_dir_.path();
    c_.timestamp = "20261126-140307";
  }
  // Returns the path so that a call can stand where a path is wanted. A failed write is recorded
  // and the test goes on, since ASSERT works only in a function returning void.
  std::string put(const std::string& path, const std::string& text = "x\n") {
    EXPECT_TRUE(write_file(sandboxed(path), text));
    return path;
  }
  // Keeps the order of c_.sources, so comparing the whole list checks the order of collection too.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, path] : c_.sources) out.push_back(name);
    return out;
  }
  kel::test::TempDir test_dir_;
  BundleCollection c_;
};

// A later pair with a known name is dropped without an error: "a" keeps /1 and loses /2. The order
// of the calls therefore decides which path wins.
TEST_F(BundleSourcesTest, AddBundleSourceKeepsTheFirstPairOfAName) {
  add_bundle_source(c_.sources, "a", "/1");
  add_bundle_source(c_.sources, "a", "/2");
  add_bundle_source(c_.sources, "b", "/3");
  EXPECT_EQ(c_.sources, (BundleSourceList{{"a", "/1"}, {"b", "/3"}}));
}

// With the variable set, only that file and its lifecycle log are taken. The lifecycle log comes
// first and does not need the main log to exist. custom.txt is stored as KelvaneAudio.log, whereas
// kelvane_driver.log keeps its name.
TEST_F(BundleSourcesTest, DriverLogFileVariableCases) {
  struct Case {
    std::string file;
    bool exists;
    bool lifecycle;
    std::vector<std::string> expected;
  };
  const std::string dir = home() + "/logs/";
  // Each case has its own file name because files of earlier cases stay on disk: using missing.log
  // twice would find the lifecycle log written for the third case.
  const std::vector<Case> cases = {
      {dir + "custom.txt", true, false, {"KelvaneAudio.log"}},
      {dir + "kelvane_driver.log", true, true, {"driver_lifecycle.log", "kelvane_driver.log"}},
      {dir + "missing.log", false, true, {"driver_lifecycle.log"}},
      {dir + "missing2.log", false, false, {}},
  };
  put(kel::platform::paths::tmp_file("KelvaneAudio.log"));  // never looked at with the variable set
  for (const Case& k : cases) {
    c_.sources.clear();
    if (k.exists) put(k.file);
    if (k.lifecycle) put(lifecycle_log_path(k.file));
    ScopedEnv env("KEL_DRIVER_LOG_FILE", k.file.c_str());
    add_driver_logs(c_);
    EXPECT_EQ(names(), k.expected) << k.file;
  }
}

TEST_F(BundleSourcesTest, CandidatesGetAltNamesAndThirdDuplicateIsDropped) {
  const std::string desktop = "/Desktop/KelvaneAudio/kelvane_audio_driver.log";
  put(home() + desktop);
  put(root() + "/home/alice" + desktop);
  put(root() + "/home/bob" + desktop);
  put(kel::platform::paths::tmp_file("KelvaneAudio.log"));
  put(kel::platform::paths::tmp_file("KelvaneAudio.log.lifecycle"));
  put(root() + "/var/log/KelvaneAudio/KelvaneAudio.log");
  add_driver_logs(c_);
  const auto n = names();
  EXPECT_EQ(std::count(n.begin(), n.end(), "kelvane_audio_driver.log"), 1);
  EXPECT_EQ(std::count(n.begin(), n.end(), "kelvane_audio_driver_alt.log"), 1);
  EXPECT_EQ(n.size(), 5u);  // three desktop logs made two entries
  EXPECT_NE(std::find(n.begin(), n.end(), "KelvaneAudio.log"), n.end());
  EXPECT_NE(std::find(n.begin(), n.end(), "KelvaneAudio_alt.log"), n.end());
  EXPECT_NE(std::find(n.begin(), n.end(), "driver_lifecycle.log"), n.end());
}

// With install.log in both places the one under /etc is taken. The /var/log copy is dropped and
// gets no _alt name as a driver log would.
TEST_F(BundleSourcesTest, InstallerLogPrecedence) {
  c_.output_dir = home() + "/Desktop";
  put(root() + "/etc/KelvaneAudio/install.log");
  put(root() + "/var/log/kelvane_audio_install.log");
  put(root() + "/var/log/kelvane_audio_uninstall.log");
  add_installer_logs(c_);
  EXPECT_EQ(c_.sources, (BundleSourceList{{"install.log", root() + "/etc/KelvaneAudio/install.log"},
                                          {"uninstall.log", root() + "/var/log/kelvane_audio_uninstall.log"}}));
}

TEST_F(BundleSourcesTest, JournalReaderThatNeverEndsIsKilledAndKeepsWhatItWrote) {
  const std::string bin = test_dir_.file("bin");
  // exec turns the shell into sleep instead of starting a child. Killing that one process closes
  // the output; a separate sleep could outlive the shell and hold it open for 600 seconds.
  put(bin + "/journalctl",
      "#!/bin/sh\necho 'Dec 16 x [com.kelvane.audio.driver] hello'\necho 'other line'\nexec sleep 600\n");
  ::chmod((bin + "/journalctl").c_str(), 0755);
  ScopedEnv path("PATH", (bin + ":/usr/bin:/bin").c_str());
  const auto start = std::chrono::steady_clock::now();
  const std::string text = kel::platform::unified_log_excerpt(kDriverLogSubsystem, std::chrono::milliseconds(300));
  // The reader's limit is 300 ms. The bound of 60 s is loose enough for a slow machine and still
  // far below the 600 s a reader waiting for the end would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(text, "Dec 16 x [com.kelvane.audio.driver] hello\n");
}

// The commit is the text after the last '-', so the dash in 0.9.0-beta.14 does not matter. It
// counts if it is hexadecimal in either case or exactly nogit: B0c is kept, while NOGIT, nogit1,
// an empty tail and a missing dash give an empty string.
TEST_F(BundleSourcesTest, BuildStampCommitTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0.9.0-beta.14+2026.11.26-f2470c0a1", "f2470c0a1"}, {"r+d-nogit", "nogit"}, {"r+d-NOGIT", ""},
      {"r+d-nogit1", ""}, {"r+d-", ""}, {"nodash", ""}, {"a-B0c", "B0c"}, {"", ""}};
  for (const auto& [stamp, commit] : cases) EXPECT_EQ(build_stamp_commit(stamp), commit) << stamp;
  // The build's own stamp names its commit (or nogit) and its release is the text before '+'.
  EXPECT_NE(build_stamp_commit(cli_build_stamp()), "") << cli_build_stamp();
  EXPECT_EQ(cli_build_stamp().rfind(cli_release() + "+", 0), 0u);
}

// A log is recognised by the entry name in its pair, so other.txt is passed over although it holds
// a valid start line. Of the driver logs the later in the list wins, and in it the last start line
// that has a stamp.
TEST_F(BundleSourcesTest, DriverStampFromLastStartLineOfLastLogElseEmpty) {
  const std::string a = put(test_dir_.file("a.log"), "=== KelvaneAudio driver log started === build=A-1\n"
                                                     "=== KelvaneAudio driver log started === build=B-2\r\n");
  // The last start line has only spaces after build=, so the line above it supplies the stamp,
  // with the spaces after C-3 trimmed.
  const std::string b = put(test_dir_.file("b.log"), "=== KelvaneAudio driver log started === build=C-3  \n"
                                                     "=== KelvaneAudio driver log started === build=   \n");
  const std::string other = put(test_dir_.file("o.log"), "=== KelvaneAudio driver log started === build=X-9\n");
  const std::string no_page = test_dir_.file("none.shm");
  EXPECT_EQ(settle_driver_build_stamp({{"KelvaneAudio.log", a}, {"kelvane_driver.log", b}, {"other.txt", other}},
                                      no_page),
            "C-3");
  EXPECT_EQ(settle_driver_build_stamp({{"KelvaneAudio.log", a}}, no_page), "B-2");
  EXPECT_EQ(settle_driver_build_stamp({{"other.txt", other}}, no_page), "");
}

TEST_F(BundleSourcesTest, DriverStampFromTheTelemetryPage) {
  auto page = std::make_unique<kel::driver::TelemetryPage>();
  kel::driver::stamp_telemetry_page(page.get());
  auto snapshot = std::make_unique<kel::driver::TelemetrySnapshot>();
  std::snprintf(snapshot->build_stamp, sizeof snapshot->build_stamp, "%s", "1.0+2026.01.01-abc");
  kel::driver::publish_telemetry_snapshot(page.get(), *snapshot);
  // The length is passed because the page can hold zero bytes; a string built from the pointer
  // alone would end at the first one.
  const std::string path = put(test_dir_.file("page.shm"),
                               std::string(reinterpret_cast<const char*>(page.get()), sizeof(kel::driver::TelemetryPage)));
  EXPECT_EQ(settle_driver_build_stamp({}, path), "1.0+2026.01.01-abc");
  // A log's start line wins over the page.
  const std::string log = put(test_dir_.file("k.log"), "=== KelvaneAudio driver log started === build=L-1\n");
  EXPECT_EQ(settle_driver_build_stamp({{"KelvaneAudio.log", log}}, path), "L-1");
}

// build_match is true when the box's stamp equals the driver's, false when both are known and
// differ, and null when either is empty. Box members come out in alphabetical order, which the
// golden text depends on.
TEST_F(BundleSourcesTest, BuildInfoGoldenAndBuildMatchNullForUnknownStamps) {
  BundleManifestMeta meta;
  meta.release = "0.9.0";
  meta.cli_build_stamp = "0.9.0+2026.11.26-f2470c0a1";
  meta.driver_build_stamp = "0.9.0+2026.11.26-f2470c0a1";
  const std::string boxes = box_build_array({{"10.77.0.2", "box-1", "0.9.0+2026.11.26-f2470c0a1"},
                                             {"10.77.0.3", "box-2", ""},
                                             {"10.77.0.4", "box-3", "other-1"}},
                                            meta.driver_build_stamp);
  EXPECT_EQ(build_info_text(meta, boxes),
            "{\n"
            "  \"release\": \"0.9.0\",\n"
            "  \"cli_build_stamp\": \"0.9.0+2026.11.26-f2470c0a1\",\n"
            "  \"cli_commit\": \"f2470c0a1\",\n"
            "  \"driver_build_stamp\": \"0.9.0+2026.11.26-f2470c0a1\",\n"
            "  \"driver_commit\": \"f2470c0a1\",\n"
            "  \"mixer_build_stamp\": \"\",\n"
            "  \"boxes\": [{\"build_match\":true,\"build_stamp\":\"0.9.0+2026.11.26-f2470c0a1\",\"commit\":"
            "\"f2470c0a1\",\"ip\":\"10.77.0.2\",\"node_id\":\"box-1\"},{\"build_match\":null,\"build_stamp\":\"\","
            "\"commit\":\"\",\"ip\":\"10.77.0.3\",\"node_id\":\"box-2\"},{\"build_match\":false,\"build_stamp\":"
            "\"other-1\",\"commit\":\"1\",\"ip\":\"10.77.0.4\",\"node_id\":\"box-3\"}]\n"
            "}\n");
  // Invalid UTF-8 from a box is replaced, never fatal.
  EXPECT_EQ(box_build_array({{"1.2.3.4", "n\xff", ""}}, ""),
            "[{\"build_match\":null,\"build_stamp\":\"\",\"commit\":\"\",\"ip\":\"1.2.3.4\",\"node_id\":\"n\xef\xbf\xbd\"}]");
  EXPECT_EQ(box_build_array({{"1.2.3.4", "n", "s-1"}}, ""),
            "[{\"build_match\":null,\"build_stamp\":\"s-1\",\"commit\":\"1\",\"ip\":\"1.2.3.4\",\"node_id\":\"n\"}]");
}

// Measurements and self-tests are picked as separate groups. The newest three of the five
// measurements come first, newest at the top, and the self-test follows although its file is newer
// than the dated measurements.
TEST_F(BundleSourcesTest, NewestReportsPickedByTimeAndSummarised) {
  const std::string dir = test_dir_.file("reports");
  const std::string measurement = "{\"kind\":\"measurement\",\"started\":\"2026-11-26T14:00:00\",\"verdict\":"
                                  "{\"code\":\"clean\",\"text\":\"ok\"}}";
  for (int i = 1; i <= 4; ++i) {
    const std::string p = put(dir + "/measurement-2026112" + std::to_string(i) + "-000000.json", measurement);
    // Set by hand, as files written in a quick loop could get equal times: i = 1 becomes 9 hours
    // old, i = 4 becomes 6. measurement-bad.json keeps its real time and so is the newest.
    const fs::file_time_type t = fs::file_time_type::clock::now() - std::chrono::hours(10 - i);
    fs::last_write_time(p, t);
  }
  // The code is a number instead of a string and the start time stands under another key, so both
  // are summarised as empty strings. suspect appears only for a report that has it.
  put(dir + "/selftest-20261126-000000.json",
      "{\"kind\":\"selftest\",\"started_utc\":\"x\",\"verdict\":{\"code\":7,\"suspect\":\"host\",\"text\":\"т\"}}");
  put(dir + "/measurement-bad.json", "not json");
  add_newest_reports(c_, dir);
  EXPECT_EQ(names(), (std::vector<std::string>{"measurements/measurement-bad.json",
                                               "measurements/measurement-20261124-000000.json",
                                               "measurements/measurement-20261123-000000.json",
                                               "measurements/selftest-20261126-000000.json"}));
  // Works from the reports listed in c_.sources, so it must run after add_newest_reports. The file
  // that is not JSON stays listed but gets no summary.
  add_verdict_summaries(c_);
  EXPECT_EQ(c_.meta.verdict_summaries,
            "[{\"code\":\"clean\",\"file\":\"measurements/measurement-20261124-000000.json\",\"kind\":\"measurement\","
            "\"started\":\"2026-11-26T14:00:00\",\"text\":\"ok\"},"
            "{\"code\":\"clean\",\"file\":\"measurements/measurement-20261123-000000.json\",\"kind\":\"measurement\","
            "\"started\":\"2026-11-26T14:00:00\",\"text\":\"ok\"},"
            "{\"code\":\"\",\"file\":\"measurements/selftest-20261126-000000.json\",\"kind\":\"selftest\","
            "\"started\":\"\",\"suspect\":\"host\",\"text\":\"т\"}]");
}

// The command in the sandbox, with no driver and an empty journal.
class BundleCommandTest : public BundleSourcesTest {
 protected:
  int run(std::vector<std::string> args, std::string* line) {
    args.insert(args.begin(), {"kel-driver-cli", "bundle"});
    std::vector<const char*> argv;
    // argv points into the strings of args, so args must not change until the command has
    // returned.
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out;
    BundleCommandDeps deps;
    deps.send = [](const std::string&) { return std::string(); };
    deps.excerpt = [] { return std::string("journal\n"); };
    const int rc = run_bundle_command(static_cast<int>(argv.size()), argv.data(), out, deps);
    *line = out.str();
    return rc;
  }
  static std::vector<std::string> entry_names(const std::string& zip) {
    std::vector<std::string> out;
    for (const auto& e : kel::test::read_archive(zip)) out.push_back(e.name);
    return out;
  }
  static bool tmp_is_empty() { return fs::is_empty(kel::platform::paths::tmp_dir()); }
};

// The last --out counts, and a trailing --out without a value is ignored. A missing file given to
// --panel-state or --measurement does not fail the run; its entry is just absent. Naming a
// measurement also turns off the automatic choice of reports, even when that file does not exist.
TEST_F(BundleCommandTest, OptionsTable) {
  const std::string state = put(test_dir_.file("state.json"), "{}");
  const std::string state2 = put(test_dir_.file("state2.json"), "{\"second\":1}");
  const std::string report = put(test_dir_.file("measurement-1.json"), "{\"kind\":\"measurement\"}");
  put(kel::driver::measurements_dir() + "/measurement-20260101-000000.json", "{}");
  const std::string a = test_dir_.file("a.zip");
  const std::string b = test_dir_.file("b.zip");
  struct Case {
    std::vector<std::string> args;
    std::string zip;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  const std::vector<Case> cases = {
      {{"--out", a, "--out", b}, b, {"measurements/measurement-20260101-000000.json"}, {}},
      {{"--panel-state", test_dir_.file("none"), "--out", a}, a, {}, {"panel_state.json"}},
      {{"--measurement", test_dir_.file("none"), "--out", a}, a, {}, {"measurements/measurement-20260101-000000.json"}},
      {{"--measurement", report, "--panel-state", state, "--panel-state", state2, "--out", a},
       a,
       {"measurements/measurement-1.json", "panel_state.json"},
       {"measurements/measurement-20260101-000000.json"}},
      {{"--box", "10.77.0.2", "--out", a, "--out"}, a, {"build_info.json"}, {}},
  };
  for (const Case& k : cases) {
    // Both archives are removed so that one from an earlier case cannot pass for this result.
    fs::remove(a);
    fs::remove(b);
    std::string line;
    EXPECT_EQ(run(k.args, &line), 0);
    EXPECT_EQ(line, "{\"ok\":true,\"path\":\"" + k.zip + "\"}\n");
    const auto n = entry_names(k.zip);
    for (const auto& h : k.has) EXPECT_NE(std::find(n.begin(), n.end(), h), n.end()) << h;
    for (const auto& l : k.lacks) EXPECT_EQ(std::find(n.begin(), n.end(), l), n.end()) << l;
    EXPECT_TRUE(tmp_is_empty());
  }
  for (const auto& e : kel::test::read_archive(a)) {
    if (e.name == "panel_state.json") {
      EXPECT_EQ(e.data, "{}");
    }
  }
}

TEST_F(BundleCommandTest, DefaultPathOnDesktopAndTemporaryFolderWithoutHome) {
  fs::create_directories(home() + "/Desktop");
  std::string line;
  ASSERT_EQ(run({}, &line), 0);
  EXPECT_EQ(line.rfind("{\"ok\":true,\"path\":\"" + home() + "/Desktop/kelvane-audio-diag-", 0), 0u) << line;
  // The text before the path is 19 characters long and the quote, brace and line feed after it are
  // 3. This holds only while the path needs no JSON escapes.
  const auto n = entry_names(line.substr(19, line.size() - 19 - 3));
  EXPECT_EQ(n, (std::vector<std::string>{"driver_telemetry.json", "kelvane-audio-driver-oslog.txt", "build_info.json",
                                         "bundle_manifest.json"}));
  const std::string saved_home = home();
  {
    ScopedEnv no_home("HOME", nullptr);
    ASSERT_EQ(run({}, &line), 0);
  }
  EXPECT_EQ(line.rfind("{\"ok\":true,\"path\":\"" + kel::platform::paths::tmp_dir() + "/kelvane-audio-diag-", 0), 0u)
      << line;
}

TEST_F(BundleCommandTest, OutputFailurePrintsFailureKeepsOldFileAndRemovesTemporaryFolder) {
  std::string line;
  const std::string missing = test_dir_.file("missing/x.zip");
  EXPECT_EQ(run({"--out", missing}, &line), 1);
  // Compared in two pieces because the staging file's name, between the folder and the system's
  // reason, is not known here. The folder in the message shows that staging happens beside the
  // target.
  EXPECT_EQ(line.rfind("{\"ok\":false,\"error\":\"could not write zip " + missing + ": cannot write " +
                           test_dir_.file("missing/"),
                       0),
            0u)
      << line;
  EXPECT_NE(line.find(": No such file or directory\"}\n"), std::string::npos) << line;
  EXPECT_TRUE(tmp_is_empty());
  // A target that cannot be replaced (a folder) keeps what was there.
  const std::string dir_target = test_dir_.file("target.zip");
  put(dir_target + "/keep", "keep");
  EXPECT_EQ(run({"--out", dir_target}, &line), 1);
  EXPECT_EQ(kel::test::read_file(dir_target + "/keep"), "keep");
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(BundleCommandTest, MissingDesktopFolderIsCreatedForTheDefaultPath) {
  // SetUp made HOME anew without a Desktop, so the folder found afterwards is the command's work.
  // A missing folder in an --out path is not created.
  ASSERT_FALSE(fs::exists(home() + "/Desktop"));
  std::string line;
  ASSERT_EQ(run({}, &line), 0) << line;
  EXPECT_EQ(line.rfind("{\"ok\":true,\"path\":\"" + home() + "/Desktop/kelvane-audio-diag-", 0), 0u) << line;
  EXPECT_TRUE(fs::is_regular_file(line.substr(19, line.size() - 19 - 3))) << line;
}

TEST_F(BundleCommandTest, DesktopThatCannotBeMadeIsNamedWithItsReason) {
  put(home() + "/Desktop", "a file where the folder should be");
  std::string line;
  ASSERT_EQ(run({}, &line), 1);
  EXPECT_EQ(line.rfind("{\"ok\":false,\"error\":\"could not write zip " + home() + "/Desktop/kelvane-audio-diag-", 0),
            0u)
      << line;
  EXPECT_NE(line.find("cannot create folder " + home() + "/Desktop: "), std::string::npos) << line;
  EXPECT_TRUE(tmp_is_empty());
}

// Sets up the dependencies itself because run() supplies neither a peer request nor a progress
// stream.
TEST_F(BundleCommandTest, ProgressNamesEachWaitWithTheTimeSoFarAndStaysOffTheResultLine) {
  std::vector<std::string> args = {"kel-driver-cli", "bundle", "--box", "10.77.0.9", "--out", test_dir_.file("p.zip")};
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out;
  std::ostringstream progress;
  BundleCommandDeps deps;
  deps.send = [](const std::string&) { return std::string(); };
  deps.excerpt = [] { return std::string("journal\n"); };
  // An empty optional means no reply. The command reports that for the logs and still goes on to
  // ask for the card.
  deps.peers.request = [](std::string_view, const std::string&, uint16_t, std::string_view, int32_t, size_t) {
    return std::optional<kel::driver::HttpReply>();
  };
  deps.progress = &progress;
  ASSERT_EQ(run_bundle_command(static_cast<int>(argv.size()), argv.data(), out, deps), 0);
  EXPECT_EQ(out.str(), "{\"ok\":true,\"path\":\"" + test_dir_.file("p.zip") + "\"}\n");
  const std::string said = progress.str();
  for (const std::string& part : std::vector<std::string>{"[KEL-DRIVER-CLI] bundle 0.", " s: asking the driver for its status on 127.0.0.1:5105\n",
        " s: GET 10.77.0.9:5106 /api/v1/logs\n", " s: 10.77.0.9:5106 /api/v1/logs did not answer\n",
        " s: GET 10.77.0.9:5106 /api/v1/card\n", " s: writing " + test_dir_.file("p.zip") + "\n"}) {
    EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
  }
}

// The quote and the backslash each get a backslash in the result line, while the file on disk
// keeps the name as given.
TEST_F(BundleCommandTest, ResultLinePathIsJsonEscaped) {
  const std::string odd = test_dir_.file("a\"b\\c.zip");
  std::string line;
  ASSERT_EQ(run({"--out", odd}, &line), 0);
  EXPECT_EQ(line, "{\"ok\":true,\"path\":\"" + test_dir_.file("a\\\"b\\\\c.zip") + "\"}\n");
  EXPECT_TRUE(fs::exists(odd));
}

}  // namespace
}  // namespace kel::cli
