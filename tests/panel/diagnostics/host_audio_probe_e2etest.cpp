// The host audio probe against kel-hal-host: idle, it runs the plug-in's device briefly as a second
// client and hands back each cycle's time; while it streams itself, the run is refused and the
// stage falls back to the timer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "panel/diagnostics/host_audio_probe.h"
#include "platform/audio_hal_client.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace kel::driver::selftest {
namespace {

using namespace std::chrono_literals;

class HostAudioProbeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_test_namespace()) GTEST_SKIP() << "only inside tests/netns-run";
  }
  void TearDown() override {
    if (host_) {
      host_->terminate();
      host_->wait(10s);
    }
  }

  // Starts kel-hal-host serving its clients' socket with the extra options; waits for its list.
  void start_host(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {KEL_BUILD_DIR "/tools/kel-hal-host", "--plugin", KEL_BUILD_DIR "/driver/KelvaneAudio.so",
                                     "--serve-clients", "--buffer", "64", "--quiet", "--no-realtime"};
    args.insert(args.end(), extra.begin(), extra.end());
    test::ChildSetup setup;
    setup.extra_env = {"KEL_DRIVER_SHM_PATH=" + dir_.file("telemetry.shm"), "KEL_DRIVER_LOG_FILE=" + dir_.file("driver.log"),
                       "KEL_HAL_CLIENTS_SOCKET=" + dir_.file("hal.sock")};
    setup.dropped_env = {"KEL_PLUGIN_PATH", "KEL_DRIVER_SHM_PATH", "KEL_DRIVER_LOG_FILE", "KEL_HAL_CLIENTS_SOCKET"};
    setup.stdin_from_null = true;
    host_ = std::make_unique<test::ChildProcess>(args, dir_.file("host.out"), dir_.file("host.err"), setup);
    ASSERT_TRUE(host_->started());
    ASSERT_TRUE(test::wait_for([] { return !default_host_audio_access().devices().empty(); }, 15s, 50ms))
        << test::read_file(dir_.file("host.err"));
  }

  test::TempDir dir_;
  test::ScopedEnv hal_{"KEL_HAL_CLIENTS_SOCKET", dir_.file("hal.sock").c_str()};
  std::unique_ptr<test::ChildProcess> host_;
};

TEST_F(HostAudioProbeEndToEnd, IdleHostRunsTheDeviceForTheProbe) {
  start_host({"--start-delay", "60", "--duration", "1"});
  std::vector<double> samples;
  uint32_t period_us = 0;
  bool found = false;
  std::string name;
  std::vector<uint32_t> rates;
  ASSERT_TRUE(run_host_audio_probe(samples, period_us, found, name, rates, {}, default_host_audio_access()))
      << test::read_file(dir_.file("host.out")) << test::read_file(dir_.file("host.err"));
  EXPECT_TRUE(found);
  EXPECT_NE(name.find("Stagebox"), std::string::npos) << name;
  EXPECT_EQ(period_us, 1333u);  // 64 frames at 48 kHz
  EXPECT_EQ(rates, std::vector<uint32_t>{48000});
  EXPECT_GE(samples.size(), 7u);
  EXPECT_LE(samples.size(), 63u);

  // The run ended: the device is idle again and a second run is served too.
  const auto devices = default_host_audio_access().devices();
  ASSERT_FALSE(devices.empty());
  EXPECT_FALSE(devices[0].running);
  const auto again = platform::run_audio_hal_io(platform::audio_hal_socket_path(), name, 16, 500);
  ASSERT_TRUE(again);
  EXPECT_GE(again->cycle_ns.size(), 8u);
  EXPECT_LE(again->cycle_ns.size(), 16u);
  EXPECT_FALSE(platform::run_audio_hal_io(platform::audio_hal_socket_path(), "No Such Device", 16, 500));
}

TEST_F(HostAudioProbeEndToEnd, StreamingHostRefusesAndTheTimerTakesOver) {
  start_host({"--duration", "60"});
  ASSERT_TRUE(test::wait_for(
      [] {
        const auto devices = default_host_audio_access().devices();
        return !devices.empty() && devices[0].running;
      },
      15s, 50ms))
      << test::read_file(dir_.file("host.err"));
  const std::string name = default_host_audio_access().devices()[0].name;
  // Asked directly, the host refuses while its own IO runs.
  EXPECT_FALSE(platform::run_audio_hal_io(platform::audio_hal_socket_path(), name, 64, 140));

  std::vector<double> samples;
  uint32_t period_us = 2000;
  bool found = false;
  std::string found_name;
  std::vector<uint32_t> rates;
  EXPECT_FALSE(run_host_audio_probe(samples, period_us, found, found_name, rates, {}, default_host_audio_access()));
  EXPECT_TRUE(found);
  EXPECT_EQ(found_name, name);
  EXPECT_TRUE(samples.empty());
  EXPECT_TRUE(rates.empty());
  EXPECT_EQ(period_us, 2000u);
  EXPECT_EQ(run_timer_fallback(10, period_us, {}).size(), 10u);

  // Even when the list is not believed, the run itself is refused and the probe falls back.
  HostAudioAccess stale = default_host_audio_access();
  stale.devices = [name] { return std::vector<platform::AudioHalDevice>{{false, name, 48000, 18, 14}}; };
  EXPECT_FALSE(run_host_audio_probe(samples, period_us, found, found_name, rates, {}, stale));
  EXPECT_TRUE(found);
  EXPECT_EQ(period_us, 2000u);
}

}  // namespace
}  // namespace kel::driver::selftest
