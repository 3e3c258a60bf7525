/*
 * Checks how mixer_http_port_from picks a port from two environment texts: the first usable one
 * wins, and 6110 stands in when neither is.
 */
#include "observation/mixer_server.h"

#include <gtest/gtest.h>

namespace {

using kel::driver::mixer_http_port_from;

TEST(MixerServerPort, EnvironmentRuleTable) {
  struct Case {
    const char* http;
    const char* mixer;
    uint16_t want;
  };
  // Leading digits are enough, so "7000abc" gives 7000, but the value must lie in 1 to 65535. The
  // twenty-digit text exceeds 64 bits and must be passed over, not wrapped.
  const Case cases[] = {
      {nullptr, nullptr, 6110},
      {"7000", "8000", 7000},
      {nullptr, "8000", 8000},
      {"", "8000", 8000},
      {"0", "8000", 8000},
      {"65535", nullptr, 65535},
      {"65536", nullptr, 6110},
      {"99999999999999999999", "9", 9},
      {"7000abc", nullptr, 7000},
      {"abc", nullptr, 6110},
      {"-7000", nullptr, 6110},
      {"1", nullptr, 1},
      {"0", "0", 6110},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mixer_http_port_from(c.http, c.mixer), c.want)
        << (c.http ? c.http : "(unset)") << " / " << (c.mixer ? c.mixer : "(unset)");
}

}  // namespace
