/*
 * Runs the real system source through table building, the wired and wireless rules, the list of up
 * interfaces and the process-wide cache, on a host where loopback is the only interface in use.
 */
#include <gtest/gtest.h>

#include "common/net/interface_rules.h"
#include "common/net/interface_table.h"
#include "common/net/interface_table_cache.h"
#include "common/net/up_interface_list.h"
#include "tests/common/fake_interface_source.h"

namespace {

using kel::test::ipv4;

// Runs in a private network namespace where only loopback is up.
TEST(SystemInterfaceTable, LoopbackOnlyHostHasATableButNoWiredOrUpInterfaces) {
  const auto table = kel::net::build_interface_table();
  ASSERT_FALSE(table.entries.empty());
  EXPECT_EQ(table.entries[0].name, "lo");
  EXPECT_EQ(table.entries[0].address, ipv4(127, 0, 0, 1));
  EXPECT_EQ(table.entries[0].netmask, ipv4(255, 0, 0, 0));
  EXPECT_FALSE(table.entries[0].has_mac);
  EXPECT_TRUE(kel::net::wired_interfaces(table).empty());
  // The address does match the loopback entry's subnet, but a loopback entry can't make a subnet
  // wireless.
  EXPECT_FALSE(kel::net::is_on_wireless_subnet(ipv4(127, 0, 0, 1), true));
  EXPECT_TRUE(kel::net::list_up_ipv4_interfaces().empty());
  EXPECT_NE(kel::net::get_interface_table(false), nullptr);
}

}  // namespace
