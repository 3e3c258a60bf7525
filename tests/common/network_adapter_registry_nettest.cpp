/*
 * Runs the registry and the system name resolver against the real kernel: the socket option that
 * reports the arrival interface, the lookup of interface names by index, and a verdict for a
 * packet that arrives on loopback.
 */
#include "common/net/network_adapter_registry.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/net/system_interface_name_resolver.h"

namespace {

TEST(NetworkAdapterRegistryNet, ConfigureSocketSwitchesOnArrivalInterfaceReports) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, &len), 0);
  // The option starts out off, so the non-zero reading further down is the work of
  // configure_socket.
  EXPECT_EQ(on, 0);
  EXPECT_TRUE(kel::net::NetworkAdapterRegistry::configure_socket(fd));
  // getsockopt writes the result's size back into len, so it is set again before the second call.
  len = sizeof on;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, &len), 0);
  EXPECT_NE(on, 0);
  ::close(fd);
  EXPECT_FALSE(kel::net::NetworkAdapterRegistry::configure_socket(fd)) << "a closed descriptor";
}

TEST(NetworkAdapterRegistryNet, SystemResolverNamesLoopbackAndRefusesUnknownIndexes) {
  kel::net::SystemInterfaceNameResolver names;
  kel::net::InterfaceNameBuffer name{};
  ASSERT_TRUE(names.name_of(::if_nametoindex("lo"), name));
  EXPECT_STREQ(name.data(), "lo");
  // if_nametoindex returns 0 for failure, so 0 is no interface's index.
  EXPECT_FALSE(names.name_of(0, name));
  EXPECT_FALSE(names.name_of(0x7FFFFF00u, name));
}

TEST(NetworkAdapterRegistryNet, LoopbackArrivalPassesAListNamingLo) {
  kel::net::NetworkAdapterRegistry registry;
  ASSERT_TRUE(registry.set_allowed_interfaces({"lo"}));
  // 192.0.2.1 is on no local subnet here: only the arrival interface's name can let it in.
  const uint32_t foreign = htonl(0xC0000201u);
  EXPECT_TRUE(registry.is_packet_allowed(foreign, int(::if_nametoindex("lo"))));
  // Index 0 names no arrival interface, which leaves the sender's address alone to decide.
  EXPECT_FALSE(registry.is_packet_allowed(foreign, 0));
}

}  // namespace
