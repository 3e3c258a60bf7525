// The dashboard's channel-count argument.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/dashboard/dashboard_launch.h"

namespace {

TEST(DashboardLaunch, ChannelCountReadsLikeStoulWithinZeroTo256) {
  // No leading number gives the default of 16, and text after the digits is ignored. 4294967304 is
  // 2^32 + 8: it must be refused, not wrapped round to 8.
  const std::pair<std::string, std::optional<unsigned>> cases[] = {
      {"", 16u},         {"8", 8u},         {"12abc", 12u},  {"  +5", 5u},    {"0", 0u},
      {"256", 256u},     {"abc", 16u},      {"--once", 16u}, {"STATUS", 16u}, {"257", std::nullopt},
      {"-1", std::nullopt}, {"4294967304", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [argument, expected] : cases) EXPECT_EQ(kel::bench::dashboard_channel_count(argument), expected) << argument;
}

TEST(DashboardLaunch, CountOutOfRangeIsAUsageErrorBeforeTheTerminalIsTouched) {
  std::ostringstream err;
  // The result is 1 and the usage line is the whole error text, so nothing else was reported
  // first.
  EXPECT_EQ(kel::bench::run_dashboard("-1", err), 1);
  EXPECT_EQ(err.str(), "Usage: kel-driver-cli [channels]  (0 to 256 channels)\n");
}

}  // namespace
