#include "platform/audio_hal_client.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

TEST(AudioHalClient, ListTextRoundTripsAndSkipsBadLines) {
  std::vector<kel::platform::AudioHalDevice> devices = {{true, "Kelvane Stagebox\t1", 48000, 18, 14},
                                                        {false, "Other", 0, 0, 2}};
  const std::string text = kel::platform::format_audio_hal_devices(devices);
  EXPECT_EQ(text, "1\t48000\t18\t14\tKelvane Stagebox 1\n0\t0\t0\t2\tOther\n");
  const auto parsed = kel::platform::parse_audio_hal_devices(text + "2\t1\t1\t1\tbad running\n1\tx\t1\t1\tbad rate\n"
                                                             "1\t1\t1\tshort\n1\t1\t1\t1\tunfinished");
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_TRUE(parsed[0].running);
  EXPECT_EQ(parsed[0].name, "Kelvane Stagebox 1");
  EXPECT_EQ(parsed[0].nominal_rate, 48000u);
  EXPECT_EQ(parsed[1].output_channels, 2u);
}

TEST(AudioHalClient, NoServerGivesAnEmptyList) {
  kel::test::TempDir dir;
  EXPECT_TRUE(kel::platform::query_audio_hal_devices(dir.file("none.sock")).empty());
  EXPECT_FALSE(kel::platform::audio_hal_is_served(dir.file("none.sock")));
  EXPECT_TRUE(kel::platform::query_audio_hal_devices(std::string(200, 'x')).empty());
}

}  // namespace
