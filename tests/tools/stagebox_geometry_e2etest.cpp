// kel-hal-host runs the built plug-in against kel-box-emu on loopback: a box that runs at another
// rate and channel count than the device makes the device ask the host for exactly one
// configuration change, after which the device's properties show the box's rate and counts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

using kel::test::ChildProcess;

// The setup of the host run: this process's environment without the variables that would point
// the host at another plug-in, home or log, plus extra_env.
kel::test::ChildSetup host_setup(std::vector<std::string> extra_env) {
  kel::test::ChildSetup s;
  s.extra_env = std::move(extra_env);
  s.dropped_env = {"KEL_PLUGIN_PATH", "HOME", "XDG_CONFIG_HOME", "KEL_DRIVER_LOG_FILE"};
  return s;
}

// How many lines of text contain part.
size_t count_lines_with(const std::string& text, const std::string& part) {
  size_t n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.substr(start, end - start).find(part) != std::string::npos) ++n;
    start = end + 1;
  }
  return n;
}

TEST(StageboxGeometryE2e, BoxAt96kWith8InputsGetsOneConfigurationChangeAndTheDeviceFollows) {
  kel::test::TempDir dir;
  // The host's own home: its configuration names the box on loopback.
  const std::string home = dir.file("home");
  const std::string config_dir = home + "/.config/KelvaneAudio";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home + "/.config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(config_dir.c_str(), 0700), 0);
  ASSERT_TRUE(kel::test::write_file(config_dir + "/driver_config.json", "{\"stagebox_ip\":\"127.0.0.1\"}\n"));

  ChildProcess box({KEL_BOX_EMU_PATH, "--duration", "30", "--rates", "48000:18/14,96000:8/8", "--rate", "96000",
                    "--model", "UltraLiteMk3", "--card", "MOTU UltraLite-mk3", "--beacon-port", "0", "--quiet",
                    "--json-out", dir.file("box.json")},
                   dir.file("box.out"), dir.file("box.err"), host_setup({}));
  ASSERT_TRUE(box.started());
  std::this_thread::sleep_for(300ms);

  const std::string log_path = dir.file("driver.log");
  ChildProcess host({KEL_HAL_HOST_PATH, "--plugin", KEL_DRIVER_SO, "--duration", "4", "--json", "--quiet",
                     "--no-realtime"},
                    dir.file("host.json"), dir.file("host.err"), host_setup({"HOME=" + home, "KEL_DRIVER_LOG_FILE=" + log_path}));
  ASSERT_TRUE(host.started());
  ASSERT_EQ(host.wait(60s), 0) << kel::test::read_file(dir.file("host.err"));

  nlohmann::json report;
  try {
    report = nlohmann::json::parse(kel::test::read_file(dir.file("host.json")));
  } catch (const std::exception& e) {
    FAIL() << "host report is not JSON: " << e.what() << "\n" << kel::test::read_file(dir.file("host.err"));
  }
  std::vector<nlohmann::json> performed;
  for (const auto& change : report["config_changes"])
    if (change["performed"] == true) performed.push_back(change);
  ASSERT_EQ(performed.size(), 1u) << report["config_changes"].dump(1);
  const nlohmann::json& change = performed[0];
  EXPECT_EQ(change["device"], 10);
  EXPECT_EQ(change["action"], 1);
  EXPECT_EQ(change["status"], 0);
  EXPECT_EQ(change["before"]["sample_rate"], 48000.0);
  EXPECT_EQ(change["before"]["input_channels"], 18);
  EXPECT_EQ(change["after"]["sample_rate"], 96000.0) << "the device's nominal rate and formats after the change";
  EXPECT_EQ(change["after"]["input_channels"], 8);
  EXPECT_EQ(change["after"]["output_channels"], 8);
  EXPECT_GT(report["io"]["cycles"].get<uint64_t>(), 0u);

  const std::string log = kel::test::read_file(log_path);
  EXPECT_EQ(count_lines_with(log, "StageboxDevice: коробка 8 in / 8 out @ 96000 Hz (объявлено 18 in / 14 out @ 48000 "
                                  "Hz) — частоту и геометрию применит PerformDeviceConfigChange"),
            1u);
  EXPECT_EQ(count_lines_with(log, "StageboxDevice: apply_sample_rate 96000 Hz (in_ch=8)"), 1u);
}

}  // namespace
