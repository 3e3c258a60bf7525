// The locality check against this host's real interfaces: the test namespace with a veth pair to a
// peer namespace (tests/netns-peer: kel0 10.77.0.1 here, kel1 10.77.0.2 there).
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "driver/bridge/server_locality.h"
#include "driver/bridge/wired_interface_choice.h"
#include "tests/support/peer_namespace.h"

namespace kel::driver {
namespace {

uint32_t ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

TEST(ServerLocalityNet, AddressesOfThisHostAreLocalAndThePeersIsNot) {
  const char* netns = std::getenv("KEL_NETNS");
  if (netns == nullptr || std::string(netns) != "1") GTEST_SKIP() << "only inside tests/netns-run";
  test::PeerNamespace peer;
  ASSERT_GT(peer.holder(), 0);
  // Read afresh: the link was made after this process may first have cached its table.
  const InterfaceTableSource now = [](bool) {
    return std::make_shared<const net::InterfaceTable>(net::build_interface_table());
  };
  const ServerLocality own = classify_server_locality("10.77.0.1", parse_server_address("10.77.0.1"), now);
  EXPECT_TRUE(own.is_local);
  EXPECT_TRUE(own.address_known);
  const ServerLocality other = classify_server_locality("10.77.0.2", parse_server_address("10.77.0.2"), now);
  EXPECT_FALSE(other.is_local);
  EXPECT_TRUE(other.address_known);
  const ServerLocality named = classify_server_locality("localhost", parse_server_address("localhost"), now);
  EXPECT_TRUE(named.is_local);
  EXPECT_EQ(parse_server_address("localhost"), ipv4("127.0.0.1"));
  // The veth is the only wired interface, so the bridge binds to it for a remote server.
  EXPECT_EQ(pick_wired_interface(), "kel0");
}

}  // namespace
}  // namespace kel::driver
