// A bundle written by the built tool's bundle command reads back through its inspect command.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using kel::test::ChildProcess;

// Runs the built tool twice as a child process, first to write a bundle and then to inspect it as
// JSON, and checks the report against the manifest unzipped straight from the archive. The inputs
// are a two-line driver log and a shared memory path in a temporary directory, passed through the
// environment. Each step needs the files of the one before, so a failed step ends the test.
TEST(InspectCommandEndToEnd, ACollectedBundleReadsBackWithItsManifestAndStamps) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  kel::test::TempDir dir;
  const std::string log = dir.file("KelvaneAudio.log");
  ASSERT_TRUE(kel::test::write_file(
      log, "[2026-01-02T03:04:05.000+0100 mono=1000 ep=1 seq=1] === KelvaneAudio driver log started === build=7.7.7-e2e\n"
           "[2026-01-02T03:04:05.100+0100 mono=2000 ep=1 seq=2] Stagebox#0 StartIO frames=256\n"));
  kel::test::ChildSetup setup;
  // These variables point the tool at the test's own log and at a page path the test never
  // creates.
  setup.extra_env = {"KEL_DRIVER_LOG_FILE=" + log, "KEL_DRIVER_SHM_PATH=" + dir.file("no-page.shm")};
  const std::string zip = dir.file("bundle.zip");
  {
    ChildProcess bundle({KEL_DRIVER_CLI_PATH, "bundle", "--out", zip}, dir.file("bundle.out"), dir.file("bundle.err"),
                        setup);
    ASSERT_TRUE(bundle.started());
    ASSERT_EQ(bundle.wait(60s), 0) << kel::test::read_file(dir.file("bundle.err"));
  }
  int code = -1;
  {
    ChildProcess inspect({KEL_DRIVER_CLI_PATH, "inspect", zip, "--json"}, dir.file("inspect.out"),
                         dir.file("inspect.err"), setup);
    ASSERT_TRUE(inspect.started());
    code = inspect.wait(60s);
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(kel::test::read_file(dir.file("inspect.err")), "");
  // With exceptions switched off, bad JSON yields a discarded value, which the object check below
  // turns into a readable failure.
  const auto report = nlohmann::json::parse(kel::test::read_file(dir.file("inspect.out")), nullptr, false);
  ASSERT_TRUE(report.is_object()) << kel::test::read_file(dir.file("inspect.out"));
  EXPECT_EQ(report["archive_opened"], true);
  EXPECT_EQ(report["has_manifest"], true);
  EXPECT_EQ(report["manifest_schema_version"], 2);

  // The stamps are the manifest's own.
  ChildProcess unzip({"/usr/bin/unzip", "-p", zip, "bundle_manifest.json"}, dir.file("manifest.json"),
                     dir.file("unzip.err"));
  ASSERT_EQ(unzip.wait(30s), 0);
  const auto manifest = nlohmann::json::parse(kel::test::read_file(dir.file("manifest.json")), nullptr, false);
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(report["release"], manifest["release"]);
  EXPECT_EQ(report["driver_build_stamp"], manifest["driver_build_stamp"]);
  // The comparison with the manifest would also pass if both stamps were empty, so the value from
  // the log's banner is checked literally.
  EXPECT_EQ(report["driver_build_stamp"], "7.7.7-e2e");
  EXPECT_EQ(report["mixer_build_stamp"], manifest["mixer_build_stamp"]);
  EXPECT_NE(report["release"], "");
  // No driver answered and no page was there: a telemetry document without a snapshot, passed over.
  EXPECT_EQ(report["blind_spots"], nlohmann::json::array()) << report.dump(2);
  // The entries are not sorted by name, or the manifest would come first.
  EXPECT_EQ(report["entries"].front(), "driver_telemetry.json");
  EXPECT_EQ(report["entries"].back(), "bundle_manifest.json");
  bool start_io_seen = false;
  // 2000 is the mono of the StartIO line, which shows that the log went through the bundle and
  // into the timeline.
  for (const auto& e : report["timeline"]) start_io_seen = start_io_seen || e["host_mono_ns"] == 2000;
  EXPECT_TRUE(start_io_seen) << report.dump(2);
}

}  // namespace
