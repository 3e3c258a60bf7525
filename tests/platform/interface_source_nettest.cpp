/*
 * Lists the addresses of the running system and checks the two records expected for loopback, one
 * for IPv4 and one for the link layer.
 */
#include "platform/net/interface_source.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace {

using kel::platform::net::AddressFamily;

// Runs in a private network namespace where only loopback is up.
TEST(SystemInterfaceSource, LoopbackAddressIsListedUpWithItsIndexAndWithoutHardwareAddress) {
  const auto records = kel::platform::net::make_system_interface_source()->list_addresses();
  // An interface has a record per address family, so both name and family are needed to pick one.
  const auto inet = std::find_if(records.begin(), records.end(),
                                 [](const auto& r) { return r.name == "lo" && r.family == AddressFamily::kIpv4; });
  ASSERT_NE(inet, records.end());
  EXPECT_EQ(inet->address, htonl(INADDR_LOOPBACK));
  EXPECT_TRUE(inet->has_netmask);
  EXPECT_EQ(inet->netmask, htonl(0xFF000000u));
  EXPECT_TRUE(inet->flags & kel::platform::net::kInterfaceUp);
  EXPECT_TRUE(inet->flags & kel::platform::net::kInterfaceLoopback);
  EXPECT_EQ(inet->ifindex, if_nametoindex("lo"));
  EXPECT_NE(inet->ifindex, 0u);

  const auto link = std::find_if(records.begin(), records.end(),
                                 [](const auto& r) { return r.name == "lo" && r.family == AddressFamily::kLink; });
  ASSERT_NE(link, records.end());
  // The link record exists, but loopback has no hardware address, so its length is 0.
  EXPECT_EQ(link->link_address_len, 0);
}

}  // namespace
