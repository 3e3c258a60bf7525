/*
 * Checks how a KelvaneDevice loads its configuration, keeps its rate and buffer size within
 * limits, and follows the clock of a network bridge. The constructor reads the configuration and
 * writes the channel count back, so tests that depend on the file redirect the environment to a
 * temporary folder before they create the device. The clock tests attach a bridge with set_bridge
 * and look at the results of get_zero_timestamp. The last tests use the main device of the shared
 * driver instance instead of a local one, so a change made there outlives the test unless it is
 * undone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/config/driver_config.h"
#include "common/fs/safe_file.h"
#include "driver/core/driver_log.h"
#include "driver/bridge/ptp_sync.h"
#include "driver/plugin/kelvane_device.h"
#include "tests/driver/bridge/bridge_test_rig.h"
#include "tests/driver/bridge/ptp_test_rig.h"
#include "tests/driver/plugin/plugin_fixture.h"
#include "tests/support/refused_config_cases.h"
#include "tests/support/temp_dir.h"

namespace kel::driver {
namespace {

using kel::platform::four_cc;

// Pairs what the file says with what the device must report. The channel count is text, so it can
// be pasted into the JSON exactly as written.
struct ConfigCase {
  const char* file_channels;
  uint32_t expected_channels;
  const char* server_ip;
  const char* expected_event_host;
  bool expected_configured;
};

class KelvaneDeviceConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(KelvaneDeviceConfig, LoadAppliesTheConfigurationAndWritesTheChannelCountBack) {
  const ConfigCase& c = GetParam();
  kel::test::TempDir home;
  // Both variables are set before the first call that resolves driver_config_path(), so the seed
  // file and the device's own load and save stay inside the temporary folder.
  kel::test::ScopedEnv env_home("HOME", home.path().c_str());
  kel::test::ScopedEnv env_xdg("XDG_CONFIG_HOME", nullptr);
  DriverConfig seed;
  seed.server_ip = c.server_ip;
  ASSERT_TRUE(save_driver_config(seed, ""));
  // Put the raw channel count text in place, whatever it is.
  std::string text = kel::test::read_file(driver_config_path());
  // The saved file must contain the default of 80 in exactly this spelling. If the default or the
  // spacing changes, find returns npos and replace throws std::out_of_range.
  const std::string key = "\"channel_count\": 80";
  text.replace(text.find(key), key.size(), std::string("\"channel_count\": ") + c.file_channels);
  ASSERT_TRUE(kel::test::write_file(driver_config_path(), text));

  KelvaneDevice device;
  EXPECT_EQ(device.input_channels(), c.expected_channels);
  EXPECT_EQ(device.output_channels(), c.expected_channels);
  EXPECT_EQ(device.active_input_channels(), c.expected_channels);
  EXPECT_EQ(device.active_output_channels(), c.expected_channels);
  EXPECT_EQ(device.event_host(), c.expected_event_host);
  EXPECT_EQ(device.server_configured(), c.expected_configured);
  EXPECT_EQ(load_driver_config("").channel_count, int32_t(c.expected_channels));
  // The parsed value alone could hide a missing write-back if loading itself turns 96 into 80, so
  // the raw text is checked too. The comma keeps 80 from matching a longer number such as 800.
  EXPECT_NE(kel::test::read_file(driver_config_path()).find("\"channel_count\": " +
                                                            std::to_string(c.expected_channels) + ","),
            std::string::npos);
}

// A count of 96 is not accepted and becomes 80, while 128, 256 and 64 are kept. The server setting
// auto leaves the device unconfigured with the loopback address as event host; a real address
// becomes the event host.
INSTANTIATE_TEST_SUITE_P(Cases, KelvaneDeviceConfig,
                         ::testing::Values(ConfigCase{"96", 80, "auto", "127.0.0.1", false},
                                           ConfigCase{"128", 128, "", "127.0.0.1", false},
                                           ConfigCase{"256", 256, "10.77.0.2", "10.77.0.2", true},
                                           ConfigCase{"64", 64, "auto", "127.0.0.1", false}));

// The driver log's lines that name a refused driver_config.json at path.
std::vector<std::string> refusal_lines(const std::string& path) {
  // Drained first because the file is read straight afterwards and lines still waiting would be
  // missed.
  DriverLog::instance().drain();
  std::vector<std::string> out;
  std::istringstream in(kel::test::read_file(DriverLog::instance().path()));
  // The path lies in the temporary folder of the current case, which keeps lines logged by earlier
  // cases out of the count.
  const std::string key = "driver_config.json refused: " + path + " (";
  for (std::string line; std::getline(in, line);)
    if (line.find(key) != std::string::npos) out.push_back(line);
  return out;
}

TEST(KelvaneDevice, RefusedConfigurationIsLoggedOnceAndTheDefaultsHold) {
  struct Case {
    const char* name;
    // Puts the object to be refused at path. The second argument is the home folder, where the
    // link case stores its target.
    std::function<void(const std::string& path, const std::string& dir)> make;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"too large",
       [](const std::string& p, const std::string&) {
         std::string text = "{\"channel_count\": 128, \"server_ip\": \"10.77.0.2\"}";
         // Padding with spaces to one byte over the limit keeps the JSON valid, so size is the one
         // reason left to refuse it.
         text.resize(kDriverConfigMaxBytes + 1, ' ');
         ASSERT_TRUE(kel::test::write_file(p, text));
       },
       "larger than"},
      {"link",
       [](const std::string& p, const std::string& dir) {
         // The target is a readable configuration asking for 128 channels, so a loader that
         // followed the link would be caught by the channel count below.
         const std::string target = dir + "/elsewhere.json";
         ASSERT_TRUE(kel::test::write_file(target, "{\"channel_count\": 128}"));
         ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
       },
       "a symbolic link"},
      {"FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "not a regular file"},
      {"folder", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kel::test::TempDir home;
    kel::test::ScopedEnv env_home("HOME", home.path().c_str());
    kel::test::ScopedEnv env_xdg("XDG_CONFIG_HOME", nullptr);
    const std::string path = driver_config_path();
    const std::string dir = path.substr(0, path.rfind('/'));
    // Creates the parent folder but not the entry itself, since symlink, mkfifo and mkdir fail
    // when the path already exists.
    ASSERT_TRUE(kel::fs::make_directories(dir, 0755, nullptr));
    c.make(path, home.path());

    KelvaneDevice device;  // loads the configuration (twice: the channel count is written back)
    EXPECT_EQ(device.input_channels(), uint32_t(DriverConfig{}.channel_count));
    EXPECT_FALSE(device.server_configured());
    const std::vector<std::string> lines = refusal_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("driver_config.json refused: " + path + " (" + c.why), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("); defaults in force"), std::string::npos) << lines[0];
  }
}

TEST(KelvaneDevice, ChannelCountIsNeverSavedOverAConfigurationItCouldNotRead) {
  for (const kel::test::RefusedConfigCase& c : kel::test::kRefusedConfigCases) {
    if (!kel::test::refused_config_case_applies(c)) continue;
    SCOPED_TRACE(c.name);
    kel::test::TempDir home;
    kel::test::ScopedEnv env_home("HOME", home.path().c_str());
    kel::test::ScopedEnv env_xdg("XDG_CONFIG_HOME", nullptr);
    const std::string path = driver_config_path();
    ASSERT_TRUE(kel::fs::make_directories(path.substr(0, path.rfind('/')), 0755, nullptr));
    ASSERT_TRUE(kel::test::make_refused_config(c, path, home.path()));
    // Taken before the device exists, so the later comparison covers both the constructor's
    // write-back and set_channel_count(256). The new count must still take effect in memory
    // although it cannot be saved.
    const std::string before = kel::test::config_path_snapshot(path);

    KelvaneDevice device;  // writes the channel count it loaded back
    device.set_channel_count(256);
    EXPECT_EQ(device.input_channels(), 256u);
    EXPECT_EQ(kel::test::config_path_snapshot(path), before);
    kel::test::remove_refused_config(path);
  }
}

TEST(KelvaneDevice, RatesAndBufferSizesOutsideTheirSetsAreRefused) {
  KelvaneDevice device;
  for (uint32_t rate : {22050u, 32000u, 176400u, 0u}) EXPECT_EQ(device.apply_sample_rate(rate, false), OSStatus(four_cc("unop")));
  EXPECT_EQ(device.rate(), 48000u);
  // Read after the refused rates, so the single step expected below belongs to 88200 alone. A
  // changed seed tells the audio host that the device's timeline has started afresh.
  const uint64_t seed = device.clock().seed();
  EXPECT_EQ(device.apply_sample_rate(88200, false), 0);
  EXPECT_EQ(device.rate(), 88200u);
  EXPECT_EQ(device.clock().seed(), seed + 1);
  // The accepted range runs from 16 to 4096 inclusive: 15 and 4097 lie just outside it, and after
  // the refusals the size is still 256.
  for (uint32_t frames : {0u, 8u, 15u, 4097u}) EXPECT_EQ(device.set_buffer_frames(frames, false), OSStatus(four_cc("unop")));
  EXPECT_EQ(device.buffer_frames(), 256u);
  EXPECT_EQ(device.set_buffer_frames(16, false), 0);
  EXPECT_EQ(device.set_buffer_frames(4096, false), 0);
  EXPECT_EQ(device.buffer_frames(), 4096u);
}

// Feeds the bridge timing datagrams of a server whose clock runs ppm fast against the rig's clock,
// enough of them for a usable rate estimate.
void feed_server_clock(kel::test::BridgeRig& rig, double ppm) {
  const uint64_t start = rig.clock.now_ns();
  for (uint32_t i = 1; i <= 11200; ++i) {  // three windows of 1000 points and one of 8000
    // The 11200 steps cover about 14.9 seconds of the rig's clock, with no real waiting.
    rig.clock.advance_ns(1'333'333);
    const double local = double(rig.clock.now_ns() - start);
    // At 30 ppm, one second of local time moves the remote clock by 1,000,030,000 ns. The constant
    // base of 1000 seconds has no effect on the rate, which depends on differences.
    const uint64_t remote = 1'000'000'000'000ull + uint64_t(std::llround(local * (1.0 + ppm * 1e-6)));
    rig.from_server(kel::test::audio_datagram(i, 2, 4, {}, 2, 0, 0, remote, kAudioMagicKel2, FLAG_TIMING_ONLY));
  }
}

// One server clock speed and the expected reaction. The stepped field stands for a seed increment
// together with one counted resync on the device and on the bridge.
struct DisciplineCase {
  double server_ppm;
  bool io_running;
  bool stepped;
};

class MainDeviceZeroTimestamp : public ::testing::TestWithParam<DisciplineCase> {};

TEST_P(MainDeviceZeroTimestamp, BridgeRateDisciplinesTheFrameDurationAndStepsAboveFiftyPpm) {
  const DisciplineCase c = GetParam();
  kel::test::TempDir home;
  kel::test::ScopedEnv env_home("HOME", home.path().c_str());
  kel::test::ScopedEnv env_xdg("XDG_CONFIG_HOME", nullptr);
  kel::test::BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(kel::test::BridgeRig::config(8, "10.0.0.4")));
  feed_server_clock(rig, c.server_ppm);
  const RateEstimate rate = rig.bridge->rate_estimate();
  ASSERT_TRUE(rate.usable);
  // The tolerance of 500 ppb is 0.5 ppm, so the estimates stay well clear of the 50 ppm threshold
  // on their intended side.
  ASSERT_NEAR(rate.rate_ppb, c.server_ppm * 1000.0, 500.0);

  KelvaneDevice device;
  device.set_bridge(rig.bridge.get());
  if (c.io_running) device.start_io();
  // The nominal duration and seed must be read before get_zero_timestamp, because that call
  // applies the bridge's rate.
  const double nominal = device.clock().ticks_per_frame();
  const uint64_t seed = device.clock().seed();
  Float64 sample_time = 0;
  UInt64 host_time = 0, out_seed = 0;
  // Three calls with an unchanged rate may step the timeline once at most; a step on each call
  // would raise the seed by three.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(device.get_zero_timestamp(&sample_time, &host_time, &out_seed), 0);

  // A fast server means a shorter frame in host ticks: at 150 ppm the nominal duration is divided
  // by 1.00015. Without running IO the estimate is left unused.
  const double expected = c.io_running ? nominal / (1.0 + rate.rate_ppb * 1e-9) : nominal;
  EXPECT_NEAR(device.clock().ticks_per_frame(), expected, nominal * 1e-9);
  if (c.io_running) {
    EXPECT_NE(device.clock().ticks_per_frame(), nominal);
  }
  EXPECT_EQ(device.clock().seed(), seed + (c.stepped ? 1 : 0));
  EXPECT_EQ(device.resync_count(), c.stepped ? 1u : 0u);
  EXPECT_EQ(rig.bridge->counters().resyncs, c.stepped ? 1u : 0u);
  device.set_bridge(nullptr);
}

// Thirty ppm in either direction changes the frame duration without a step. At 150 ppm the device
// steps, but not while IO is stopped.
INSTANTIATE_TEST_SUITE_P(Cases, MainDeviceZeroTimestamp,
                         ::testing::Values(DisciplineCase{30.0, true, false}, DisciplineCase{-30.0, true, false},
                                           DisciplineCase{150.0, true, true}, DisciplineCase{150.0, false, false}));

TEST(MainDeviceZeroTimestamp, LockedPtpOffsetMovesTheHostTimeBack) {
  kel::test::TempDir home;
  kel::test::ScopedEnv env_home("HOME", home.path().c_str());
  kel::test::ScopedEnv env_xdg("XDG_CONFIG_HOME", nullptr);
  auto ptp_sockets = std::make_shared<kel::test::FakePtpSocketLayer>();
  auto console = std::make_shared<kel::test::CapturedPtpConsole>();
  kel::test::BridgeRig rig(false, false, [&](NetworkBridgeCollaborators& c) {
    // PTP is switched on with a fake engine, so start provides an active_ptp whose offset and lock
    // the test can set directly.
    c.ptp.ptp_disabled = [] { return false; };
    c.ptp.make_engine = kel::test::fake_engine_factory(ptp_sockets, console);
  });
  ASSERT_TRUE(rig.bridge->start(kel::test::BridgeRig::config(8, "10.0.0.4")));
  kel::PtpSync* ptp = rig.bridge->active_ptp();
  ASSERT_NE(ptp, nullptr);

  KelvaneDevice device;
  // Compares two readings of one period (a period is about a third of a second).
  auto host_times = [&](bool locked, double offset_ns, UInt64* plain, UInt64* moved) {
    // A period boundary can fall between the two readings, and then the host times belong to
    // different periods. Equal sample times show that the pair is comparable; otherwise it is
    // taken again, up to 20 times.
    for (int attempt = 0; attempt < 20; ++attempt) {
      Float64 t0 = 0, t1 = 0;
      // The reading without a bridge is the reference, and the one with the bridge attached may
      // include the PTP offset.
      device.set_bridge(nullptr);
      EXPECT_EQ(device.get_zero_timestamp(&t0, plain, nullptr), 0);
      ptp->offset_ns.store(offset_ns);
      ptp->locked.store(locked);
      device.set_bridge(rig.bridge.get());
      EXPECT_EQ(device.get_zero_timestamp(&t1, moved, nullptr), 0);
      ptp->locked.store(false);
      if (t0 == t1) return true;
    }
    return false;
  };
  UInt64 plain = 0, moved = 0;
  ASSERT_TRUE(host_times(true, 1'500'000.0, &plain, &moved));
  EXPECT_EQ(plain - moved, 1'500'000u);  // 1:1 timebase: one tick per ns
  ASSERT_TRUE(host_times(false, 1'500'000.0, &plain, &moved));
  // The offset is still 1.5 ms here, so equal times show that it is ignored while PTP is not
  // locked.
  EXPECT_EQ(plain, moved);
  device.set_bridge(nullptr);
}

class MainDeviceBridge : public kel::test::InitializedPlugin {};

TEST_F(MainDeviceBridge, BridgeCallbackChangesRateAndAnnouncesButKeepsBufferInRange) {
  // The device already runs at 48000 and a buffer size of 0 changes nothing, so nothing may be
  // announced.
  kel::driver::KelvaneDriver::instance().main_device().on_bridge_rate_buffer(48000, 0);
  EXPECT_TRUE(notifications().empty());

  kel::driver::KelvaneDriver::instance().main_device().on_bridge_rate_buffer(96000, 5000);
  EXPECT_EQ(kel::driver::KelvaneDriver::instance().main_device().rate(), 96000u);
  // The offered 5000 frames exceed the maximum of 4096, so 256 stays in force, yet the buffer size
  // is still announced.
  EXPECT_EQ(kel::driver::KelvaneDriver::instance().main_device().buffer_frames(), 256u);
  bool rate_notified = false, buffer_notified = false;
  for (const auto& n : notifications()) {
    // Notifications with several addresses are skipped, so the rate and the buffer size must each
    // arrive in a notification of their own.
    if (n.object != 2 || n.addresses.size() != 1) continue;
    rate_notified |= n.addresses[0].mSelector == four_cc("nsrt");
    buffer_notified |= n.addresses[0].mSelector == four_cc("fsiz");
  }
  EXPECT_TRUE(rate_notified);
  EXPECT_TRUE(buffer_notified);
  EXPECT_EQ(notified_addresses(3), 4u);
  EXPECT_EQ(notified_addresses(4), 4u);
  // The main device is shared with later tests, which expect to start at 48000.
  ASSERT_EQ(kel::driver::KelvaneDriver::instance().main_device().apply_sample_rate(48000, false), 0);
}

TEST_F(MainDeviceBridge, ChannelNameHookNamesOnlyExistingChannels) {
  NetworkBridge* bridge = kel::driver::KelvaneDriver::instance().bridge();
  ASSERT_NE(bridge, nullptr);
  bridge->set_channel_name(5, true, "Kick");
  // Names are held per direction, and true means input, as the read with scope inpt below
  // confirms. Channels count from 1, so element 0 has no name.
  EXPECT_EQ(bridge_channel_name(kel::driver::KelvaneDriver::instance().main_device(), 5, true), "Kick");
  EXPECT_EQ(bridge_channel_name(kel::driver::KelvaneDriver::instance().main_device(), 5, false), "");
  EXPECT_EQ(bridge_channel_name(kel::driver::KelvaneDriver::instance().main_device(), 0, true), "");
  EXPECT_EQ(bridge_channel_name(kel::driver::KelvaneDriver::instance().main_device(), 257, false), "");

  CFStringRef name = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(get(2, four_cc("lchn"), 8, &name, &size, four_cc("inpt"), 5), 0);
  char text[64];
  ASSERT_TRUE(CFStringGetCString(name, text, sizeof text, kCFStringEncodingUTF8));
  EXPECT_STREQ(text, "Kick");
  // The caller owns the string that a property read returns and has to release it.
  CFRelease(name);
}

}  // namespace
}  // namespace kel::driver
