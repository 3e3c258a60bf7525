/*
 * Checks how the mixer's port is worked out from an explicit port, a worktree offset and a port
 * offset. The tables pass the texts directly, with null for an unset variable; the last test goes
 * through the environment.
 */
#include <gtest/gtest.h>

#include "panel/modules/mixer_port.h"
#include "tests/support/temp_dir.h"

namespace mixer_port_test {

using kel::driver::modules::mixer_modules_port;
using kel::driver::modules::mixer_modules_port_from;

struct PortCase {
  const char* http_port;
  const char* worktree_offset;
  const char* port_offset;
  uint16_t port;
};

TEST(MixerModulesPort, FollowsOffsetsAndExplicitPort) {
  // A valid explicit port wins; otherwise the port is 6110 plus 100 per offset step, so "2" gives
  // 6310. A worktree offset that is not empty hides the port offset: "1" with "5" gives 6210.
  // Digits are read up to the first other character.
  const PortCase cases[] = {
      {nullptr, nullptr, nullptr, 6110},  {nullptr, nullptr, "2", 6310},   {nullptr, "1", "5", 6210},
      {nullptr, "", "5", 6610},           {nullptr, nullptr, "0", 6110},   {nullptr, nullptr, "-3", 6110},
      {nullptr, nullptr, "x", 6110},      {"7000", "3", "5", 7000},        {"70000", nullptr, "1", 6210},
      {"0", nullptr, nullptr, 6110},      {"", nullptr, "1", 6210},        {nullptr, nullptr, " +4abc", 6510},
      {"7000x", nullptr, nullptr, 7000},  {nullptr, nullptr, "594", 65510}, {"65535", nullptr, "600", 65535},
  };
  for (const PortCase& c : cases) {
    EXPECT_EQ(mixer_modules_port_from(c.http_port, c.worktree_offset, c.port_offset), c.port)
        << (c.http_port ? c.http_port : "-") << " " << (c.worktree_offset ? c.worktree_offset : "-") << " "
        << (c.port_offset ? c.port_offset : "-");
  }
}

TEST(MixerModulesPort, RefusesAnOffsetThatMovesThePortOutOfRange) {
  // 6110 + 100 × 600 = 66110: no port at all rather than its low 16 bits (574).
  EXPECT_EQ(mixer_modules_port_from(nullptr, nullptr, "600"), 0);
  // The first offset that is too large: 6110 + 59500 = 65610, while 594 still gives 65510.
  EXPECT_EQ(mixer_modules_port_from(nullptr, "595", nullptr), 0);
  EXPECT_EQ(mixer_modules_port_from(nullptr, nullptr, "99999999999999999999999"), 0);
}

TEST(MixerModulesPort, ReadsTheEnvironmentAtEveryCall) {
  kel::test::ScopedEnv http("KEL_HTTP_PORT", nullptr);
  kel::test::ScopedEnv worktree("KEL_WORKTREE_OFFSET", nullptr);
  {
    kel::test::ScopedEnv offset("KEL_PORT_OFFSET", "2");
    EXPECT_EQ(mixer_modules_port(), 6310);
  }
  // A port remembered from the first call would still be 6310 here.
  kel::test::ScopedEnv offset("KEL_PORT_OFFSET", "3");
  EXPECT_EQ(mixer_modules_port(), 6410);
}

}  // namespace mixer_port_test
