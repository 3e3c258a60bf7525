/*
 * Checks how a reported host name becomes the node name and the shortened host name, and that the
 * system lookup keeps to the same 127 byte limit.
 */
#include "driver/bridge/node_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kel::driver {
namespace {

TEST(NodeName, IsBuiltFromTheHostNameWithoutItsLocalPart) {
  // The cut is at the first ".local" and is case-sensitive, so "a.local.b.local" gives "a" and
  // "Studio.LOCAL" stays whole. An empty or absent name is replaced by "Mac" in the node name, but
  // ".local" is empty only after the cut and leaves the bare prefix.
  struct Case {
    std::optional<std::string> reported;
    const char* node_name;
    const char* host_name;
  } cases[] = {
      {"studio.local", "KelvaneAudio-studio", "studio"},
      {"studio.localdomain", "KelvaneAudio-studio", "studio"},
      {"studio", "KelvaneAudio-studio", "studio"},
      {"a.local.b.local", "KelvaneAudio-a", "a"},
      {".local", "KelvaneAudio-", ""},
      {"Studio.LOCAL", "KelvaneAudio-Studio.LOCAL", "Studio.LOCAL"},
      {"", "KelvaneAudio-Mac", ""},
      {std::nullopt, "KelvaneAudio-Mac", ""},
      {std::string(200, 'h'), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const NodeName name = node_name_for_host(c.reported);
    if (c.node_name == nullptr) {  // cut to the 127 bytes the system lookup gives at most
      EXPECT_EQ(name.host_name, std::string(127, 'h'));
      EXPECT_EQ(name.node_name, "KelvaneAudio-" + std::string(127, 'h'));
      continue;
    }
    EXPECT_EQ(name.node_name, c.node_name) << c.reported.value_or("(none)");
    EXPECT_EQ(name.host_name, c.host_name) << c.reported.value_or("(none)");
  }
}

TEST(NodeName, SystemHostNameFitsTheLookupBuffer) {
  const std::optional<std::string> host = system_host_name();
  ASSERT_TRUE(host.has_value());
  EXPECT_LE(host->size(), 127u);
  // A zero byte here would mean that buffer contents past the end of the name were taken along.
  EXPECT_EQ(host->find('\0'), std::string::npos);
}

}  // namespace
}  // namespace kel::driver
