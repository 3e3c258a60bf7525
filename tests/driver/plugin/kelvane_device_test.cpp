#include <gtest/gtest.h>

#include <string>

#include "common/config/driver_config.h"
#include "driver/plugin/kelvane_device.h"
#include "tests/driver/plugin/plugin_fixture.h"
#include "tests/support/temp_dir.h"

namespace kel::driver {
namespace {

using kel::platform::four_cc;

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
  kel::test::ScopedEnv env_home("HOME", home.path().c_str());
  kel::test::ScopedEnv env_xdg("XDG_CONFIG_HOME", nullptr);
  DriverConfig seed;
  seed.server_ip = c.server_ip;
  ASSERT_TRUE(save_driver_config(seed, ""));
  // Put the raw channel count text in place, whatever it is.
  std::string text = kel::test::read_file(driver_config_path());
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
  EXPECT_NE(kel::test::read_file(driver_config_path()).find("\"channel_count\": " +
                                                            std::to_string(c.expected_channels) + ","),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, KelvaneDeviceConfig,
                         ::testing::Values(ConfigCase{"96", 80, "auto", "127.0.0.1", false},
                                           ConfigCase{"128", 128, "", "127.0.0.1", false},
                                           ConfigCase{"256", 256, "10.77.0.2", "10.77.0.2", true},
                                           ConfigCase{"64", 64, "auto", "127.0.0.1", false}));

TEST(KelvaneDevice, RatesAndBufferSizesOutsideTheirSetsAreRefused) {
  KelvaneDevice device;
  for (uint32_t rate : {22050u, 32000u, 176400u, 0u}) EXPECT_EQ(device.apply_sample_rate(rate, false), OSStatus(four_cc("unop")));
  EXPECT_EQ(device.rate(), 48000u);
  const uint64_t seed = device.clock().seed();
  EXPECT_EQ(device.apply_sample_rate(88200, false), 0);
  EXPECT_EQ(device.rate(), 88200u);
  EXPECT_EQ(device.clock().seed(), seed + 1);
  for (uint32_t frames : {0u, 8u, 15u, 4097u}) EXPECT_EQ(device.set_buffer_frames(frames, false), OSStatus(four_cc("unop")));
  EXPECT_EQ(device.buffer_frames(), 256u);
  EXPECT_EQ(device.set_buffer_frames(16, false), 0);
  EXPECT_EQ(device.set_buffer_frames(4096, false), 0);
  EXPECT_EQ(device.buffer_frames(), 4096u);
}

class MainDeviceBridge : public kel::test::InitializedPlugin {};

TEST_F(MainDeviceBridge, BridgeCallbackChangesRateAndAnnouncesButKeepsBufferInRange) {
  g_main_device.on_bridge_rate_buffer(48000, 0);
  EXPECT_TRUE(notifications().empty());

  g_main_device.on_bridge_rate_buffer(96000, 5000);
  EXPECT_EQ(g_main_device.rate(), 96000u);
  EXPECT_EQ(g_main_device.buffer_frames(), 256u);
  bool rate_notified = false, buffer_notified = false;
  for (const auto& n : notifications()) {
    if (n.object != 2 || n.addresses.size() != 1) continue;
    rate_notified |= n.addresses[0].mSelector == four_cc("nsrt");
    buffer_notified |= n.addresses[0].mSelector == four_cc("fsiz");
  }
  EXPECT_TRUE(rate_notified);
  EXPECT_TRUE(buffer_notified);
  EXPECT_EQ(notified_addresses(3), 4u);
  EXPECT_EQ(notified_addresses(4), 4u);
  ASSERT_EQ(g_main_device.apply_sample_rate(48000, false), 0);
}

TEST_F(MainDeviceBridge, ChannelNameHookNamesOnlyExistingChannels) {
  NetworkBridge* bridge = g_network_bridge.load();
  ASSERT_NE(bridge, nullptr);
  bridge->set_channel_name(5, true, "Kick");
  EXPECT_EQ(bridge_channel_name(5, true), "Kick");
  EXPECT_EQ(bridge_channel_name(5, false), "");
  EXPECT_EQ(bridge_channel_name(0, true), "");
  EXPECT_EQ(bridge_channel_name(257, false), "");

  CFStringRef name = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(get(2, four_cc("lchn"), 8, &name, &size, four_cc("inpt"), 5), 0);
  char text[64];
  ASSERT_TRUE(CFStringGetCString(name, text, sizeof text, kCFStringEncodingUTF8));
  EXPECT_STREQ(text, "Kick");
  CFRelease(name);
}

}  // namespace
}  // namespace kel::driver
