/*
 * Checks which local interface is chosen for an IPv4 destination, and which texts parse as an
 * address. The choice goes to the entry whose subnet holds the destination with the longest
 * netmask, and list order decides between equals.
 */
#include "observation/route_interface_binding.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kel::driver::choose_route_interface;
using kel::net::Ipv4InterfaceAddress;

// Gives the address in network byte order, as inet_pton stores it.
uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

Ipv4InterfaceAddress entry(const char* address, const char* netmask, uint32_t ifindex) {
  return Ipv4InterfaceAddress{ip(address), ip(netmask), ifindex};
}

TEST(RouteInterfaceChoice, Table) {
  const Ipv4InterfaceAddress wide = entry("10.77.5.1", "255.255.0.0", 3);
  const Ipv4InterfaceAddress narrow = entry("10.77.0.1", "255.255.255.0", 4);
  const Ipv4InterfaceAddress narrow_twin = entry("10.77.0.9", "255.255.255.0", 5);
  const Ipv4InterfaceAddress other = entry("192.168.1.2", "255.255.255.0", 6);
  struct Case {
    const char* name;
    std::vector<Ipv4InterfaceAddress> list;
    const char* destination;
    int want_ifindex;  // -1: none chosen
  };
  const Case cases[] = {
      {"/24 beats /16 listed first", {wide, narrow}, "10.77.0.2", 4},
      {"/24 beats /16 listed last", {narrow, wide}, "10.77.0.2", 4},
      {"only the /16 holds it", {narrow, wide}, "10.77.9.2", 3},
      {"equal prefixes: the first wins", {narrow_twin, narrow}, "10.77.0.2", 5},
      {"no subnet holds it", {narrow, other}, "172.16.0.1", -1},
      {"loopback destination", {entry("127.0.0.2", "255.0.0.0", 1), narrow}, "127.0.0.1", -1},
      {"anywhere in 127/8", {narrow}, "127.1.2.3", -1},
      {"wildcard destination", {narrow}, "0.0.0.0", -1},
      {"address 0 skipped", {entry("0.0.0.0", "255.255.255.0", 7)}, "0.0.0.5", -1},
      {"netmask 0 skipped", {entry("10.77.0.1", "0.0.0.0", 7)}, "10.77.0.2", -1},
      {"127/8 entry skipped", {entry("127.0.0.1", "128.0.0.0", 7)}, "10.0.0.1", -1},
      {"empty list", {}, "10.77.0.2", -1},
  };
  for (const Case& c : cases) {
    const auto chosen = choose_route_interface(c.list, ip(c.destination));
    if (c.want_ifindex < 0) {
      EXPECT_FALSE(chosen.has_value()) << c.name;
    } else {
      // ASSERT ends the test here, so an empty optional is not dereferenced below.
      ASSERT_TRUE(chosen.has_value()) << c.name;
      EXPECT_EQ(chosen->ifindex, uint32_t(c.want_ifindex)) << c.name;
    }
  }
}

TEST(RouteInterfaceChoice, OnlyDottedLiteralsParse) {
  EXPECT_TRUE(kel::driver::parse_ipv4_literal("10.77.0.2").has_value());
  // Spaces are not trimmed and host names are not looked up.
  for (const char* bad : {"", "localhost", "10.77.0", "10.77.0.2.1", "10.77.0.256", " 10.77.0.2", "10.77.0.2 "})
    EXPECT_FALSE(kel::driver::parse_ipv4_literal(bad).has_value()) << bad;
}

}  // namespace
