/*
 * Builds measurement reports from fixed inputs and checks first their text, then the files that
 * hold them. The text tests call measurement_report_json directly; the file tests go through
 * write_measurement_report and look at the result with list_measurement_reports and stat. Times
 * and default folders depend on the process environment, so TZ, HOME, XDG_CONFIG_HOME and
 * KEL_TMP_DIR are set through ScopedEnv before the code that reads them runs.
 */
#include "observation/measurement_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "tests/support/temp_dir.h"

namespace {

using namespace kel::driver;
using namespace kel::driver::measure;
using kel::test::ScopedEnv;
using kel::test::TempDir;

// Local time is UTC for these tests, so the report's times are fixed.
class MeasurementReportTest : public ::testing::Test {
 protected:
  // Members are built before SetUp runs, so TZ is already UTC here. tzset makes the C library take
  // it up, because localtime_r need not look at TZ again by itself.
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
  ScopedEnv tz_{"TZ", "UTC"};
};

// The first box has most of its fields filled, while the second has just a reference and 31 failed
// polls, so the document also shows a box with default values. Quotes, a tab, a control byte and
// Cyrillic text are spread over the inputs to exercise the escaping.
MeasurementReportInputs fixed_inputs() {
  MeasurementReportInputs in;
  in.started_epoch_s = 1767225600;  // 2026-01-01T00:00:00
  in.requested_s = 30;
  in.actual_s = 30.04;
  BoxSummary a;
  a.ref = {"10.77.0.2", "box \"one\""};
  a.samples = 30;
  a.failed = 1;
  a.last.build_stamp = "b1";
  a.last.audio_device = "hw:UltraLiteMk3,0";
  a.last.audio_card_name = "MOTU";
  a.last.latency_mode = "low";
  a.last.sample_rate = 48000;
  a.last.alsa_channels_in = 18;
  a.last.alsa_channels_out = 14;
  a.last.return_owner_ip = "10.77.0.1";
  // The counters get the distinct values 1 to kBoxCounterCount, so swapping or dropping one
  // changes the document.
  for (size_t i = 0; i < kBoxCounterCount; ++i) a.delta[i] = i + 1;
  a.http_rtt_ms = {0.5, 1.25, 3.0, 3.456};
  a.capture_fps_min = 750;
  a.capture_fps_max = 751;
  a.cpu_load_max = 0.123;
  a.cpu_temp_max_c = 45.55;
  a.rises = {{2.04, "alsa_xruns", 1}, {7.0, "packets_lost", 3}};
  BoxSummary b;
  b.ref = {"10.77.0.3", "b"};
  b.failed = 31;
  in.boxes = {a, b};
  in.driver.log_found = true;
  in.driver.log_lines = 12;
  in.driver.input_underrun_events = 1;
  in.driver.start_io = 1;
  in.driver.last_io_frames = 256;
  in.driver.worst_rx_pause_ms = 1.5;
  in.verdict.code = "issues";
  in.verdict.text = "Были пропуски звука за 30 с: в сети — 1.";
  in.verdict.details = {"коробка 10.77.0.3: не ответила на 31 из 31 опросов", "драйвер:\tтаб"};
  in.verdict.network_gaps = 1;
  in.verdict.computer_gaps = 1;
  in.panel_state_start = R"({"ok":true})";
  // The hex escape ends at the l, which is no hex digit, so this is byte 0x01 followed by "line".
  in.driver_log_slice = std::string("log\x01line\n");
  in.box_list = {a.ref, b.ref};
  // The snapshots cover three kinds of text: valid JSON, nothing, and text that does not parse.
  in.snapshots = {{"driver_shm", R"({"session":null})"}, {"mixer_server", ""}, {"stagebox_diag", "not json"}};
  return in;
}

// The callbacks return constants. The panel state here differs from panel_state_start in
// fixed_inputs, so mixing up the start and end states would show.
MeasurementConfig fixed_config(const std::string& dir) {
  MeasurementConfig c;
  c.report_dir = dir;
  c.host_info = [] { return std::string(R"({"os":"Linux","cpu_threads":8})"); };
  c.panel_state = [] { return std::string(R"({"ok":true,"end":1})"); };
  c.fetch_logs = [](const std::string& ip) -> std::optional<std::string> {
    // The second box yields no log, which covers a fetch that fails.
    if (ip == "10.77.0.2") return std::string("box log é\n");
    return std::nullopt;
  };
  return c;
}

TEST_F(MeasurementReportTest, DocumentMatchesGoldenFile) {
  TempDir dir;
  const std::string doc = measurement_report_json(fixed_config(dir.path()), fixed_inputs());
  const std::string golden = kel::test::read_file(KEL_SOURCE_DIR "/tests/observation/golden/measurement_report.json");
  // The golden text was read before this write, so an updating run still compares with the old
  // file and fails if the document changed; the next run compares with the new one.
  if (std::getenv("KEL_UPDATE_GOLDEN")) kel::test::write_file(KEL_SOURCE_DIR "/tests/observation/golden/measurement_report.json", doc);
  EXPECT_EQ(doc, golden);
}

TEST_F(MeasurementReportTest, EmptyRunLayout) {
  MeasurementConfig c;
  // The log callback is set but there are no boxes to ask, so box_logs stays an empty object. The
  // unset host and panel callbacks must give null, since calling an empty std::function throws.
  c.fetch_logs = [](const std::string&) { return std::optional<std::string>("x"); };
  MeasurementReportInputs in;
  in.started_epoch_s = 1767225600;
  in.snapshots = {{"clock_anchors", ""}};
  const std::string doc = measurement_report_json(c, in);
  EXPECT_NE(doc.find("\n  \"host\": null,\n  \"panel_state_start\": null,\n  \"panel_state_end\": null,"),
            std::string::npos);
  EXPECT_NE(doc.find("\"driver\": {\"log_found\": false, \"log_lines\": 0,"), std::string::npos);
  EXPECT_NE(doc.find("\"worst_rx_pause_ms\": 0.000}"), std::string::npos);
  EXPECT_NE(doc.find("\n  \"boxes\": [],\n  \"box_logs\": {},\n  \"driver_log_slice\": \"\",\n"
                     "  \"extra\": {\"clock_anchors\": null}\n}\n"),
            std::string::npos);
}

TEST_F(MeasurementReportTest, TailStartsOnACharacterBoundary) {
  // The finished log has 300000 bytes, so a tail of 262144 starts at offset 37856. The é occupies
  // 37855 and 37856, which puts the cut on its second byte; skipping that byte leaves 262143.
  std::string log(300000 - 2, 'a');
  log.replace(300000 - 262144 - 1, 2, "é");  // the cut falls inside the two-byte character
  log += "zz";
  const std::string_view tail = text_tail(log, 262144);
  EXPECT_EQ(tail.size(), 262143u);
  EXPECT_EQ(tail.front(), 'a');
  EXPECT_EQ(text_tail("short", 10), "short");
}

TEST_F(MeasurementReportTest, WritesNamedFileAndKeepsTheTenNewest) {
  TempDir dir;
  const std::string reports = dir.file("reports");
  MeasurementConfig c = fixed_config(reports);
  ASSERT_TRUE(kel::test::write_file(dir.file("placeholder"), ""));
  std::filesystem::create_directories(reports);
  // These two files differ from a report name in the case of the extension and in the prefix. They
  // must neither be listed nor count towards the ten, nor be deleted.
  ASSERT_TRUE(kel::test::write_file(reports + "/measurement-20200101-000000.JSON", "{}"));
  ASSERT_TRUE(kel::test::write_file(reports + "/selftest-20200101-000000.json", "{}"));
  MeasurementReportInputs in = fixed_inputs();
  std::string first_path;
  for (int i = 0; i < 11; ++i) {
    in.started_epoch_s = 1767225600 + i;
    std::string path, error;
    ASSERT_TRUE(write_measurement_report(c, in, &path, &error)) << error;
    if (i == 0) first_path = path;
    // Distinct write times, oldest first.
    const std::filesystem::file_time_type when = std::filesystem::file_time_type::clock::now() -
                                                 std::chrono::hours(1) + std::chrono::seconds(i);
    // The write times run in the same order as the names, one second apart. Files written back to
    // back could otherwise share a time and leave their order open.
    std::filesystem::last_write_time(path, when);
  }
  EXPECT_EQ(first_path, reports + "/measurement-20260101-000000.json");
  const std::vector<std::string> listed = list_measurement_reports(reports, 20);
  // Eleven reports were written and ten are kept: the one ending in 000000 is gone, and 000001 to
  // 000010 remain.
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_EQ(listed.front(), reports + "/measurement-20260101-000010.json");
  EXPECT_EQ(listed.back(), reports + "/measurement-20260101-000001.json");
  EXPECT_FALSE(std::filesystem::exists(first_path));
  EXPECT_TRUE(std::filesystem::exists(reports + "/measurement-20200101-000000.JSON"));
  EXPECT_TRUE(std::filesystem::exists(reports + "/selftest-20200101-000000.json"));
  EXPECT_EQ(list_measurement_reports(reports, 3).size(), 3u);
  EXPECT_TRUE(list_measurement_reports(reports, 0).empty());
  EXPECT_TRUE(list_measurement_reports(dir.file("missing"), 5).empty());
  struct stat st {};
  ASSERT_EQ(::stat(listed.front().c_str(), &st), 0);
  // Just the owner may read or write a report.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MeasurementReportTest, ReportFolderRule) {
  {
    ScopedEnv home("HOME", "/home/u");
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(measurements_dir(), "/home/u/.config/KelvaneAudio/measurements");
  }
  ScopedEnv tmp("KEL_TMP_DIR", "/sandbox/tmp");
  // The cast gives both list elements the type const char*; with a bare nullptr the loop could not
  // deduce one. An empty HOME counts as no HOME.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv unset("HOME", home);
    EXPECT_EQ(measurements_dir(), "/sandbox/tmp/kelvane-audio-measurements");
  }
}

TEST_F(MeasurementReportTest, FallbackFolderIsPrivateAndRefusedWhenALink) {
  TempDir dir;
  ScopedEnv tmp("KEL_TMP_DIR", dir.path().c_str());
  ScopedEnv home("HOME", nullptr);
  // measurements_dir() reads the environment when called, so both variables must be set before
  // this line for the folder to land inside the temporary one.
  MeasurementConfig c = fixed_config(measurements_dir());
  std::string path, error;
  ASSERT_TRUE(write_measurement_report(c, fixed_inputs(), &path, &error)) << error;
  struct stat st {};
  // lstat looks at the entry itself, so a link in place of the folder would not pass for one.
  ASSERT_EQ(::lstat(measurements_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::filesystem::remove_all(measurements_dir());
  std::filesystem::create_directories(dir.file("elsewhere"));
  // The link leads to an existing folder, so a write that followed it would succeed. The refusal
  // therefore has to come from the link itself, and the empty target shows that nothing was
  // written through it.
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), measurements_dir().c_str()), 0);
  // path still holds the name from the first, successful write; clearing it lets the check below
  // show that a refused write sets none.
  path.clear();
  EXPECT_FALSE(write_measurement_report(c, fixed_inputs(), &path, &error));
  EXPECT_TRUE(path.empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("elsewhere")));
}

TEST_F(MeasurementReportTest, InsertedTextsThatAreNotJsonBecomeStrings) {
  EXPECT_EQ(json_value_or_string(""), "null");
  EXPECT_EQ(json_value_or_string("[1, 2]"), "[1, 2]");
  EXPECT_EQ(json_value_or_string("<html>\t"), "\"<html>\\t\"");
  // A valid object with text after it is not valid JSON, so the whole text is quoted instead of
  // being inserted in part.
  EXPECT_EQ(json_value_or_string("{\"a\":1} trailing"), "\"{\\\"a\\\":1} trailing\"");
}

}  // namespace
