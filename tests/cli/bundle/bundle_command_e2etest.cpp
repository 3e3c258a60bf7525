// kel-driver-cli bundle against the plug-in's main device run by kel-hal-host.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands/driver_command_client.h"
#include "tests/cli/bundle/bundle_archive_reader.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using kel::test::ChildProcess;

TEST(BundleCommandEndToEnd, ArchiveCarriesThePluginsTelemetryLogsAndBuild) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  kel::test::TempDir dir;
  const std::string shm = dir.file("telemetry.shm");
  const std::string log = dir.file("driver.log");
  kel::test::ChildSetup setup;
  setup.dropped_env = {"KEL_PLUGIN_PATH"};
  setup.extra_env = {"KEL_DRIVER_SHM_PATH=" + shm, "KEL_DRIVER_LOG_FILE=" + log};
  ChildProcess host({KEL_HAL_HOST_PATH, "--plugin", KEL_DRIVER_SO, "--json", "--quiet", "--main-device", "--duration",
                     "120"},
                    dir.file("host.out"), dir.file("host.err"), setup);
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(kel::test::wait_for([] { return !kel::cli::send_driver_command("status").empty(); }, 20s, 50ms))
      << kel::test::read_file(dir.file("host.err"));
  // The page and the log's lifecycle file appear once IO has run.
  ASSERT_TRUE(kel::test::wait_for(
      [&] { return kel::test::read_file(shm).size() >= 8704 && !kel::test::read_file(log + ".lifecycle").empty(); },
      20s, 50ms))
      << kel::test::read_file(dir.file("host.err"));

  const std::string zip = dir.file("bundle.zip");
  int code = -1;
  {
    kel::test::ChildSetup cli_setup;
    cli_setup.extra_env = setup.extra_env;
    ChildProcess cli({KEL_DRIVER_CLI_PATH, "bundle", "--out", zip}, dir.file("cli.out"), dir.file("cli.err"), cli_setup);
    ASSERT_TRUE(cli.started());
    code = cli.wait(60s);
  }
  EXPECT_EQ(code, 0) << kel::test::read_file(dir.file("cli.err"));
  EXPECT_EQ(kel::test::read_file(dir.file("cli.out")), "{\"ok\":true,\"path\":\"" + zip + "\"}\n");
  EXPECT_EQ(kel::test::read_file(dir.file("cli.err")), "");
  EXPECT_TRUE(kel::test::archive_passes_tools(zip));

  std::map<std::string, std::string> entries;
  for (auto& e : kel::test::read_archive(zip)) entries[e.name] = e.data;
  const auto telemetry = nlohmann::json::parse(entries["driver_telemetry.json"], nullptr, false);
  ASSERT_TRUE(telemetry.is_object()) << entries["driver_telemetry.json"];
  EXPECT_EQ(telemetry.value("shm_available", false), true);
  EXPECT_TRUE(entries.count("KelvaneAudio.log"));
  EXPECT_TRUE(entries.count("driver_lifecycle.log"));
  const std::string driver_log = entries["KelvaneAudio.log"];
  const std::string marker = "driver log started === build=";
  const size_t at = driver_log.rfind(marker);
  ASSERT_NE(at, std::string::npos) << driver_log.substr(0, 400);
  const std::string build = driver_log.substr(at + marker.size(), driver_log.find('\n', at) - at - marker.size());
  const auto manifest = nlohmann::json::parse(entries["bundle_manifest.json"], nullptr, false);
  ASSERT_TRUE(manifest.is_object()) << entries["bundle_manifest.json"];
  EXPECT_EQ(manifest.value("driver_build_stamp", ""), build);
  EXPECT_EQ(manifest.value("cli_build_stamp", ""), build);  // one build: one stamp

  host.terminate();
  EXPECT_EQ(host.wait(30s), 0);
}

}  // namespace
