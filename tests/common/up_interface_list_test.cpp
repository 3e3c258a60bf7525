/*
 * Checks the list of usable IPv4 interfaces against a fake source, first passed in and then
 * installed as the shared one. Loopback, down and maskless records are dropped, and the rest keep
 * their order. Without an argument, the list comes from the installed source and is queried again
 * at each call.
 */
#include "common/net/up_interface_list.h"

#include <gtest/gtest.h>

#include "common/net/interface_table.h"
#include "common/net/interface_table_cache.h"
#include "tests/common/fake_interface_source.h"

namespace {

using kel::platform::net::kInterfaceLoopback;
using kel::platform::net::kInterfaceUp;
using kel::test::FakeInterfaceSource;
using kel::test::inet_record;
using kel::test::ipv4;
using kel::test::link_record;

TEST(UpInterfaceList, LeavesOutLoopbackDownAndMasklessAddressesThatTheTableKeeps) {
  auto no_mask = inet_record("en3", ipv4(10, 3, 0, 1), 0, kInterfaceUp, 7);
  no_mask.has_netmask = false;
  FakeInterfaceSource source({
      inet_record("lo0", ipv4(127, 0, 0, 1), ipv4(255, 0, 0, 0), kInterfaceUp | kInterfaceLoopback, 1),
      inet_record("en0", ipv4(192, 168, 1, 10), ipv4(255, 255, 255, 0), kInterfaceUp, 4),
      link_record("en0", {1, 2, 3, 4, 5, 6}),
      inet_record("en1", ipv4(10, 0, 0, 5), ipv4(255, 0, 0, 0), 0, 5),
      inet_record("en2", ipv4(172, 16, 0, 1), ipv4(255, 255, 0, 0), kInterfaceUp, 0),
      no_mask,
  });
  // en0 and en2 remain. lo0 is loopback, en1 lacks the up flag and en3 has no mask, while index 0
  // does not exclude en2.
  const auto up = kel::net::list_up_ipv4_interfaces(source);
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0].address, ipv4(192, 168, 1, 10));
  EXPECT_EQ(up[0].netmask, ipv4(255, 255, 255, 0));
  EXPECT_EQ(up[0].ifindex, 4u);
  EXPECT_EQ(up[1].address, ipv4(172, 16, 0, 1));
  EXPECT_EQ(up[1].ifindex, 0u);  // the name did not resolve

  // The table keeps what the up-list leaves out.
  EXPECT_EQ(kel::net::build_interface_table(source).entries.size(), 5u);
}

TEST(UpInterfaceList, IsReadAfreshOnEveryCall) {
  auto source = std::make_shared<FakeInterfaceSource>(
      std::vector{inet_record("en0", ipv4(192, 168, 1, 10), ipv4(255, 255, 255, 0))});
  kel::net::interface_table_state().install_for_testing(source, {});
  EXPECT_EQ(kel::net::list_up_ipv4_interfaces().size(), 1u);
  source->set({}, {});
  EXPECT_TRUE(kel::net::list_up_ipv4_interfaces().empty());
  EXPECT_EQ(source->queries(), 2);
  // The installed source outlives this test, so the system one is put back. The checks above are
  // EXPECTs, which let the code reach this line even when they fail.
  kel::net::interface_table_state().install_for_testing(kel::platform::net::make_system_interface_source(), {});
}

}  // namespace
