/*
 * Checks how a report request becomes a run of the bundle tool and how the outcome becomes JSON.
 * The first test runs a shell script in place of the tool, so arguments and state file pass
 * through a real process. The second replaces the runner with lambdas to cover a missing runner, a
 * failure and texts that need escaping.
 */
#include "panel/app/report_route.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "panel/app/diagnostics_export.h"
#include "tests/support/temp_dir.h"

namespace kel::driver {
namespace {

namespace fs = std::filesystem;

TEST(ReportRoute, ArgumentsReachTheToolAndTheStateFileIsGoneAfterwards) {
  test::TempDir reports, runtime, tool_dir;
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
  const auto now = fs::file_time_type::clock::now();
  // The ages in seconds fix the order of the self-test reports, newest first: 000002 at 10 s comes
  // before 000001 at 20 s, against the order of their names.
  for (const auto& [name, age] : std::vector<std::pair<std::string, int>>{
           {"selftest-20260101-000001.json", 20}, {"selftest-20260101-000002.json", 10}, {"measurement-1.json", 5}}) {
    ASSERT_TRUE(test::write_file(reports.file(name), "{}"));
    fs::last_write_time(reports.file(name), now - std::chrono::seconds(age));
  }
  const std::string cli = tool_dir.file("kel-driver-cli");
  const std::string args_file = tool_dir.file("args.txt");
  // The script copies the state because the original is deleted before panel_report() returns.
  const std::string state_copy = tool_dir.file("state.txt");
  // The fake tool records its arguments and the state file it was handed, then reports a bundle.
  test::write_file(cli, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + args_file +
                            "'\nwhile [ $# -gt 0 ]; do [ \"$1\" = --panel-state ] && cat \"$2\" > '" + state_copy +
                            "'; shift; done\necho '{\"ok\":true,\"path\":\"/tmp/b.zip\"}'\n");
  ::chmod(cli.c_str(), 0755);
  MiniServerConfig config;
  config.report_dir = reports.path();
  config.cli_bundle = [cli](const std::vector<std::string>& extra) { return run_cli_bundle_task(cli, extra); };
  ReportSources sources;
  sources.box_ips = [] { return std::vector<std::string>{"10.77.0.2", "10.77.0.3"}; };
  // This source supplies the measurement files, which are passed ahead of the self-test reports
  // found in the folder.
  sources.measurement_reports = [&](const std::string& dir, size_t n) {
    EXPECT_EQ(n, 3u);
    return std::vector<std::string>{dir + "/measurement-1.json"};
  };
  sources.panel_state = [] { return std::string("{\"boxes\":[]}"); };
  EXPECT_EQ(panel_report(config, sources), "{\"ok\":true,\"path\":\"/tmp/b.zip\"}");
  const std::string args = test::read_file(args_file);
  // The 14 is the length of the option plus its newline. The path runs to the end of the text and
  // so keeps the newline that echo wrote.
  const std::string state_path = args.substr(args.rfind("--panel-state\n") + 14, std::string::npos);
  // The state file's name isn't known beforehand, so the path read back is put into the expected
  // text and its beginning is checked separately.
  EXPECT_EQ(args, "bundle\n--box\n10.77.0.2\n--box\n10.77.0.3\n--measurement\n" + reports.file("measurement-1.json") +
                      "\n--measurement\n" + reports.file("selftest-20260101-000002.json") + "\n--measurement\n" +
                      reports.file("selftest-20260101-000001.json") + "\n--panel-state\n" + state_path);
  EXPECT_EQ(state_path.rfind(runtime.path() + "/KelvaneAudio/kelvane-audio-panel-state-", 0), 0u) << state_path;
  EXPECT_EQ(test::read_file(state_copy), "{\"boxes\":[]}");
  struct stat st{};
  // The last character is that newline; with it left on, stat would fail for any path and prove
  // nothing.
  EXPECT_NE(::stat(state_path.substr(0, state_path.size() - 1).c_str(), &st), 0);  // removed
}

TEST(ReportRoute, FailuresAreReportFailed) {
  MiniServerConfig config;
  EXPECT_EQ(panel_report(config, {}), "{\"ok\":false,\"error\":\"report_failed\",\"detail\":\"no report runner\"}");
  std::vector<std::string> seen;
  config.cli_bundle = [&](const std::vector<std::string>& extra) {
    seen = extra;
    // The second value of the pair is the error detail when the first is false, and the bundle's
    // path when it is true. Both are escaped on their way into the JSON.
    return std::pair<bool, std::string>(false, "could \"not\"");
  };
  EXPECT_EQ(panel_report(config, {}), "{\"ok\":false,\"error\":\"report_failed\",\"detail\":\"could \\\"not\\\"\"}");
  EXPECT_TRUE(seen.empty());  // no boxes, no report folder, no state: no arguments
  config.cli_bundle = [](const std::vector<std::string>&) { return std::pair<bool, std::string>(true, "/tmp/a\"b.zip"); };
  EXPECT_EQ(panel_report(config, {}), "{\"ok\":true,\"path\":\"/tmp/a\\\"b.zip\"}");
}

}  // namespace
}  // namespace kel::driver
