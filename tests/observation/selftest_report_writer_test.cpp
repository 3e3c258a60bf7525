/*
 * Compares the self-test report's text byte for byte, then checks how reports are saved, listed
 * and pruned in a temporary folder. The start time is an argument of both the writer and the
 * saving function, so the text and the file name can be foretold. The listing and pruning tests
 * put plain placeholder files in place and set their write times by hand, because they depend on
 * names and times, not on contents.
 */
#include "observation/selftest_report_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace kel::driver::selftest {
namespace {

namespace fs = std::filesystem;

TEST(SelfTestReportText, DefaultReportToTheByte) {
  // An untouched report pins the fields' initial values along with the layout, for example ok as
  // true and a period of 1333.
  const SelfTestReport r;
  // The host_os_audit part is produced by its own writer, so this test fixes its place in the
  // report but not its contents.
  const std::string expected =
      "{\n"
      "  \"schema\": 2,\n"
      "  \"kind\": \"selftest\",\n"
      "  \"started_utc\": \"1970-01-01T00:00:00Z\",\n"
      "  \"duration_ms\": 0.0,\n"
      "  \"verdict\": {\"code\": \"\", \"suspect\": \"\", \"text\": \"\", \"findings\": []},\n"
      "  \"preflight\": {\n"
      "    \"ok\": true,\n"
      "    \"aborted_audio_active\": false,\n"
      "    \"log_found\": false,\n"
      "    \"log_path\": \"\",\n"
      "    \"shm_present\": false,\n"
      "    \"shm_pid\": 0,\n"
      "    \"shm_io_active\": false,\n"
      "    \"driver_build_stamp\": \"\",\n"
      "    \"panel_build_stamp\": \"\",\n"
      "    \"mixer_server_reachable\": false,\n"
      "    \"mixer_server_xruns\": 0,\n"
      "    \"mixer_server_reasons\": [],\n"
      "    \"host_os_audit\": " + write_host_os_audit_json(HostOsAudit{}) + ",\n"
      "    \"boxes\": []\n"
      "  },\n"
      "  \"host_audio_probe\": {\n"
      "    \"ok\": true,\n"
      "    \"probe_mode\": \"scheduler_timer_fallback\",\n"
      "    \"hal_device_found\": false,\n"
      "    \"hal_device_name\": \"\",\n"
      "    \"rates_tested_hz\": [],\n"
      "    \"period_us\": 1333,\n"
      "    \"iterations\": 0,\n"
      "    \"budget_us\": 2500.0,\n"
      "    \"jitter_p50_us\": 0.0,\n"
      "    \"jitter_p99_us\": 0.0,\n"
      "    \"jitter_p999_us\": 0.0,\n"
      "    \"jitter_max_us\": 0.0,\n"
      "    \"stalls_over_budget\": 0,\n"
      "    \"shm_callback_overruns\": 0,\n"
      "    \"shm_max_callback_us\": 0.0\n"
      "  },\n"
      "  \"network_burst_probe\": {\n"
      "    \"ok\": true,\n"
      "    \"boxes\": []\n"
      "  },\n"
      "  \"prbs_bit_exact\": {\n"
      "    \"ok\": true,\n"
      "    \"local_ch0_locked\": false,\n"
      "    \"local_ch1_locked\": false,\n"
      "    \"local_compared\": 0,\n"
      "    \"local_errors\": 0,\n"
      "    \"local_slip\": 0,\n"
      "    \"boxes\": []\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(write_selftest_report(r, 0), expected);
}

TEST(SelfTestReportText, FilledReportToTheByte) {
  SelfTestReport r;
  // Durations are printed with one decimal, so 1234.56 appears as 1234.6.
  r.duration_ms = 1234.56;
  // The values follow the order in which the verdict's fields are declared. The leading 2 has no
  // key in the verdict object checked below.
  r.verdict = {2, "prbs_bit_error", "signal_integrity", "Тр\"ы", {"a", "b"}};
  PreflightBoxResult pb;
  pb.ip = "10.77.0.2";
  pb.node = "box-a";
  pb.online = true;
  pb.build_stamp = "x";
  pb.alsa_xruns = 3;
  pb.diag_anomalies = {"d1"};
  pb.mixer_backend = "jack";
  // The same box twice shows the separator between box objects, a comma and a space; the string
  // and number lists use a bare comma.
  r.preflight.boxes = {pb, pb};
  r.host_audio_probe.rates_tested_hz = {44100, 48000};
  // The section and the box have their own ok flags, and both are printed, so both are set here.
  r.network_burst_probe.ok = false;
  NetworkBurstResult nb;
  nb.ip = "10.77.0.2";
  nb.node = "box-a";
  nb.ok = false;
  nb.sent = 64;
  nb.received = 63;
  nb.lost = 1;
  nb.gap_max_us = 15000.5;
  nb.rx_tos = -1;
  r.network_burst_probe.boxes = {nb};
  // Slip values are signed: -3 here and -2 in the box below must appear as such, not as large
  // unsigned numbers.
  r.prbs_bit_exact.local_slip = -3;
  PrbsLoopbackResult p;
  p.ip = "10.77.0.2";
  p.node = "box-a";
  p.skipped = "box_offline";
  p.box_slip = -2;
  r.prbs_bit_exact.boxes = {p};
  // One day plus 3661 s, which is one hour, one minute and one second, gives 1970-01-02T01:01:01Z.
  const std::string text = write_selftest_report(r, 86400 + 3661);
  EXPECT_NE(text.find("  \"started_utc\": \"1970-01-02T01:01:01Z\",\n  \"duration_ms\": 1234.6,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"verdict\": {\"code\": \"prbs_bit_error\", \"suspect\": \"signal_integrity\", "
                      "\"text\": \"Тр\\\"ы\", \"findings\": [\"a\",\"b\"]},\n"),
            std::string::npos);
  // The members not assigned above show their defaults, among them build_match and mixer_reachable
  // as true.
  const std::string box =
      "{\"ip\": \"10.77.0.2\", \"node\": \"box-a\", \"online\": true, \"no_local_address\": false, \"build_stamp\": "
      "\"x\", \"build_match\": true, \"alsa_xruns\": 3, \"playback_xruns\": 0, \"diag_anomalies\": [\"d1\"], "
      "\"mixer_backend\": \"jack\", \"mixer_reachable\": true, \"mixer_anomalies\": []}";
  // The searched text runs on into the next section's key, so the closing brackets and the section
  // order are checked as well.
  EXPECT_NE(text.find("    \"boxes\": [" + box + ", " + box + "]\n  },\n  \"host_audio_probe\""), std::string::npos);
  EXPECT_NE(text.find("    \"rates_tested_hz\": [44100,48000],\n"), std::string::npos);
  EXPECT_NE(text.find("  \"network_burst_probe\": {\n    \"ok\": false,\n    \"boxes\": [{\"ip\": \"10.77.0.2\", "
                      "\"node\": \"box-a\", \"ok\": false, \"skipped\": \"\", \"sent\": 64, \"received\": 63, "
                      "\"lost\": 1, \"out_of_order\": 0, \"payload_bit_errors\": 0, \"gap_p50_us\": 0.0, "
                      "\"gap_p99_us\": 0.0, \"gap_p999_us\": 0.0, \"gap_max_us\": 15000.5, \"rx_tos\": -1, "
                      "\"ef_preserved\": false}]\n  },\n"),
            std::string::npos);
  EXPECT_NE(text.find("    \"local_slip\": -3,\n    \"boxes\": [{\"ip\": \"10.77.0.2\", \"node\": \"box-a\", \"ok\": "
                      "true, \"skipped\": \"box_offline\", \"udp_closed_loop\": false, \"locked\": false, "
                      "\"compared\": 0, \"errors\": 0, \"box_slip\": -2, \"host_rx_compared\": 0, "
                      "\"host_rx_errors\": 0, \"host_rx_slip\": 0}]\n  }\n}\n"),
            std::string::npos);
}

TEST(SelfTestReportFiles, SecondRunInTheSameSecondGetsASuffix) {
  test::TempDir dir;
  // The file name is checked down to the second, and 1700000000 is 2023-11-14 22:13:20 in UTC, so
  // the zone has to be fixed before saving.
  test::ScopedEnv tz("TZ", "UTC");
  const SelfTestReport r;
  const std::string first = save_selftest_report(dir.path(), r, 1700000000);
  // The name is already taken, so -1 goes in before the extension and the first report is not
  // replaced.
  const std::string second = save_selftest_report(dir.path(), r, 1700000000);
  EXPECT_EQ(first, dir.file("selftest-20231114-221320.json"));
  EXPECT_EQ(second, dir.file("selftest-20231114-221320-1.json"));
  // The file holds exactly the writer's text for the same start time, with nothing added.
  EXPECT_EQ(test::read_file(second), write_selftest_report(r, 1700000000));
  struct stat st{};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A folder that does not exist is not created; the failure shows as an empty path.
  EXPECT_EQ(save_selftest_report(dir.file("missing/dir"), r, 0), "");
}

TEST(SelfTestReportFiles, ListingIsNewestFirstAndIgnoresOtherFiles) {
  test::TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  // Ages are taken from one shared moment, so the order does not depend on how fast the files are
  // made. ASSERT_TRUE returns from the function it stands in, so it needs this lambda to return
  // void and leaves just the lambda on failure.
  auto make = [&](const std::string& name, int age_s) {
    ASSERT_TRUE(test::write_file(dir.file(name), "{}"));
    fs::last_write_time(dir.file(name), now - std::chrono::seconds(age_s));
  };
  make("selftest-20260101-000000.json", 50);
  make("selftest-20260101-000001.json", 10);
  // This file and the next are the newest, so a listing that let them in would put them ahead of
  // the real reports.
  make("selftest-20260101-000002.txt", 1);
  make("measurement-20260101-000003.json", 1);
  fs::create_directory(dir.file("selftest-folder"));
  EXPECT_EQ(list_selftest_reports(dir.path(), 10),
            (std::vector<std::string>{dir.file("selftest-20260101-000001.json"), dir.file("selftest-20260101-000000.json")}));
  EXPECT_EQ(list_selftest_reports(dir.path(), 1).size(), 1u);
  EXPECT_TRUE(list_selftest_reports(dir.path(), 0).empty());
  // An absent folder gives an empty list, not an exception.
  EXPECT_TRUE(list_selftest_reports(dir.file("absent"), 10).empty());
}

TEST(SelfTestReportFiles, PruningKeepsTheTwelveNewest) {
  test::TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 15; ++i) {
    // i / 10 goes into the day and i % 10 into the second, so names and write times rise together:
    // i = 14 gives 20260101-000004. Day 00 is no calendar date, yet such a name is still listed.
    const std::string name = dir.file("selftest-2026010" + std::to_string(i / 10) + "-00000" + std::to_string(i % 10) + ".json");
    ASSERT_TRUE(test::write_file(name, "{}"));
    fs::last_write_time(name, now - std::chrono::seconds(100 - i));
  }
  prune_selftest_reports(dir.path(), kSelfTestReportKeep);
  // The limit of 100 is above the 15 files made, so the listing cannot hide a file that pruning
  // left behind.
  const std::vector<std::string> left = list_selftest_reports(dir.path(), 100);
  // Of the fifteen files, i = 0, 1 and 2 are removed, which leaves i = 3 as the oldest.
  ASSERT_EQ(left.size(), 12u);
  EXPECT_EQ(left.front(), dir.file("selftest-20260101-000004.json"));
  EXPECT_EQ(left.back(), dir.file("selftest-20260100-000003.json"));
}

TEST(SelfTestReportText, ArrayFormatters) {
  EXPECT_EQ(json_string_array({}), "[]");
  // The items are escaped as JSON strings, so the line break becomes a backslash and an n.
  EXPECT_EQ(json_string_array({"a", "b\n"}), "[\"a\",\"b\\n\"]");
  EXPECT_EQ(json_uint_array({44100, 48000}), "[44100,48000]");
  EXPECT_EQ(json_uint_array({}), "[]");
}

}  // namespace
}  // namespace kel::driver::selftest
