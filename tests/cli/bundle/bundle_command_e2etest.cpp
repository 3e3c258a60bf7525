// kel-driver-cli bundle while the plug-in runs under kel-hal-host and streams to kel-box-emu in the
// peer namespace (10.77.0.2).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands/driver_command_client.h"
#include "tests/cli/bundle/bundle_archive_reader.h"
#include "tests/support/child_process.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using kel::test::ChildProcess;

// Runs the emulated box, the plug-in host and the command one after the other, then compares the
// archive with what the running plug-in wrote. The command finds the plug-in's page and log only
// through the two environment paths that it shares with the host.
TEST(BundleCommandEndToEnd, ArchiveCarriesThePluginsTelemetryLogsAndBuild) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  kel::test::TempDir dir;
  kel::test::PeerNamespace peer;
  ASSERT_GT(peer.holder(), 0);
  const std::string home = std::getenv("HOME");
  // The configuration is written before the host starts; the address in it must turn up in the
  // bundled telemetry further down.
  std::filesystem::create_directories(home + "/.config/KelvaneAudio");
  ASSERT_TRUE(kel::test::write_file(home + "/.config/KelvaneAudio/driver_config.json",
                                    "{ \"stagebox_ip\": \"10.77.0.2\" }\n"));
  const std::string shm = dir.file("telemetry.shm");
  const std::string log = dir.file("driver.log");
  kel::test::ChildSetup setup;
  setup.dropped_env = {"KEL_PLUGIN_PATH"};
  ChildProcess box(kel::test::in_namespace(peer.holder(), {KEL_BOX_EMU_PATH, "--json-out", dir.file("box.json"),
                                                            "--json-interval-ms", "100", "--quiet", "--beacon-port", "0"}),
                   dir.file("box.out"), dir.file("box.err"), setup);
  ASSERT_TRUE(box.started());
  kel::test::wait_for_file(dir.file("box.json"), 3s);
  // Set only after the box has started, so the box does not receive these paths; the host and the
  // command do.
  setup.extra_env = {"KEL_DRIVER_SHM_PATH=" + shm, "KEL_DRIVER_LOG_FILE=" + log};
  ChildProcess host({KEL_HAL_HOST_PATH, "--plugin", KEL_DRIVER_SO, "--json", "--quiet", "--duration", "120"},
                    dir.file("host.out"), dir.file("host.err"), setup);
  ASSERT_TRUE(host.started());
  // The page, the log and its lifecycle file are there once IO runs and the box answered.
  ASSERT_TRUE(kel::test::wait_for(
      [&] {
        // Both conditions must hold in the same poll, because the command runs once and bundles
        // what is there at that moment.
        return kel::test::read_file(shm).size() >= 8704 && !kel::test::read_file(log + ".lifecycle").empty();
      },
      30s, 100ms))
      << kel::test::read_file(dir.file("host.err")) << kel::test::read_file(dir.file("box.json"));

  const std::string zip = dir.file("bundle.zip");
  int code = -1;
  {
    // The block ends the child object before its output files are read; code lives outside so that
    // it can still be checked.
    kel::test::ChildSetup cli_setup;
    cli_setup.extra_env = setup.extra_env;
    cli_setup.dropped_env = {"KEL_PLUGIN_PATH"};
    ChildProcess cli({KEL_DRIVER_CLI_PATH, "bundle", "--out", zip}, dir.file("cli.out"), dir.file("cli.err"), cli_setup);
    ASSERT_TRUE(cli.started());
    code = cli.wait(60s);
  }
  EXPECT_EQ(code, 0) << kel::test::read_file(dir.file("cli.err"));
  // The whole output is compared, so one extra line on standard output fails the test.
  EXPECT_EQ(kel::test::read_file(dir.file("cli.out")), "{\"ok\":true,\"path\":\"" + zip + "\"}\n");
  EXPECT_EQ(kel::test::read_file(dir.file("cli.err")), "");
  EXPECT_TRUE(kel::test::archive_passes_tools(zip));

  std::map<std::string, std::string> entries;
  for (auto& e : kel::test::read_archive(zip)) entries[e.name] = e.data;
  // With exceptions turned off, a missing or broken document parses to a discarded value, and the
  // is_object check fails with the text instead of a throw.
  const auto telemetry = nlohmann::json::parse(entries["driver_telemetry.json"], nullptr, false);
  ASSERT_TRUE(telemetry.is_object()) << entries["driver_telemetry.json"];
  EXPECT_EQ(telemetry.value("shm_available", false), true);
  EXPECT_NE(entries["driver_telemetry.json"].find("10.77.0.2"), std::string::npos) << entries["driver_telemetry.json"];
  // These counts must come before entries["KelvaneAudio.log"] below, since operator[] would add
  // the missing name and make the count 1.
  EXPECT_TRUE(entries.count("KelvaneAudio.log"));
  EXPECT_TRUE(entries.count("driver_lifecycle.log"));
  const std::string driver_log = entries["KelvaneAudio.log"];
  const std::string marker = "driver log started === build=";
  // The last start marker is taken, as an appended log can hold earlier starts with other stamps.
  const size_t at = driver_log.rfind(marker);
  ASSERT_NE(at, std::string::npos) << driver_log.substr(0, 400);
  // The marker is 29 characters long: found at 100 with the line feed at 140, the stamp is the 11
  // characters from 129.
  const std::string build = driver_log.substr(at + marker.size(), driver_log.find('\n', at) - at - marker.size());
  const auto manifest = nlohmann::json::parse(entries["bundle_manifest.json"], nullptr, false);
  ASSERT_TRUE(manifest.is_object()) << entries["bundle_manifest.json"];
  EXPECT_EQ(manifest.value("driver_build_stamp", ""), build);
  EXPECT_EQ(manifest.value("cli_build_stamp", ""), build);  // one build: one stamp

  // The host stops first, so the box is still there while the plug-in shuts down. Exit code 0
  // shows that the request ended the process in an orderly way and not by the signal's default
  // action.
  host.terminate();
  EXPECT_EQ(host.wait(30s), 0);
  box.terminate();
  EXPECT_EQ(box.wait(5s), 0);
}

}  // namespace
