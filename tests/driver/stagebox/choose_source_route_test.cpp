/*
 * Checks which local address and interface choose_source_route picks for reaching a box, given the
 * machine's interface addresses. A table covers the subnet match, the longest prefix and the two
 * ways to favour an interface, and a second test covers packing a route into one 64-bit value and
 * back.
 */
#include "driver/stagebox/choose_source_route.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/discovery/beacon_datagram.h"

namespace kel::driver {
namespace {

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return ipv4_from_octets(a, b, c, d); }

const uint32_t k8 = ip(255, 0, 0, 0);
const uint32_t k16 = ip(255, 255, 0, 0);
const uint32_t k24 = ip(255, 255, 255, 0);

// Each interface entry is address, netmask and interface index. For pinned and preferred, 0 means
// not set, and an expected value of {} means that no route is found.
struct RouteCase {
  const char* name;
  uint32_t box;
  std::vector<net::Ipv4InterfaceAddress> interfaces;
  uint32_t pinned;
  uint32_t preferred;
  SourceRoute expected;
};

TEST(ChooseSourceRoute, PicksTheSubnetThatHoldsTheBoxByTheRules) {
  // Pinned is a hard limit: with 7 pinned and the box's subnet only on 4, the result is empty even
  // though 4 is preferred. Preferred only ranks: a /8 on interface 7 beats a /24 on 4, but if the
  // preferred interface holds no matching subnet, the longest prefix among the others is taken.
  const std::vector<RouteCase> cases = {
      {"box address 0", 0, {{ip(10, 0, 0, 2), k8, 3}}, 0, 0, {}},
      {"loopback box", ip(127, 0, 0, 1), {{ip(127, 0, 0, 2), k8, 1}}, 0, 0, {}},
      {"no local subnet holds the box", ip(192, 168, 10, 50), {{ip(10, 0, 0, 2), k8, 3}}, 0, 0, {}},
      {"the one subnet", ip(10, 0, 0, 9), {{ip(10, 0, 0, 2), k8, 3}}, 0, 0, {ip(10, 0, 0, 2), 3}},
      {"longest prefix wins", ip(10, 1, 2, 9),
       {{ip(10, 9, 9, 9), k8, 2}, {ip(10, 1, 2, 3), k24, 4}, {ip(10, 1, 7, 7), k16, 5}}, 0, 0,
       {ip(10, 1, 2, 3), 4}},
      {"first of equal prefixes", ip(10, 1, 2, 9), {{ip(10, 1, 2, 3), k24, 4}, {ip(10, 1, 2, 4), k24, 6}}, 0, 0,
       {ip(10, 1, 2, 3), 4}},
      {"zero address or netmask and 127/8 entries never count", ip(10, 1, 2, 9),
       {{0, k24, 1}, {ip(10, 1, 2, 3), 0, 2}, {ip(127, 1, 2, 3), k8, 3}}, 0, 0, {}},
      {"pinned: a longer prefix elsewhere is never chosen", ip(10, 1, 2, 9),
       {{ip(10, 1, 2, 3), k24, 4}, {ip(10, 9, 9, 9), k8, 7}}, 7, 0, {ip(10, 9, 9, 9), 7}},
      {"pinned interface without the box's subnet gives nothing", ip(10, 1, 2, 9), {{ip(10, 1, 2, 3), k24, 4}}, 7,
       4, {}},
      {"preferred: a shorter prefix on it beats a longer one elsewhere", ip(10, 1, 2, 9),
       {{ip(10, 1, 2, 3), k24, 4}, {ip(10, 9, 9, 9), k8, 7}, {ip(10, 1, 2, 8), k24, 5}}, 0, 7,
       {ip(10, 9, 9, 9), 7}},
      {"preferred absent: longest prefix", ip(10, 1, 2, 9), {{ip(10, 9, 9, 9), k8, 7}, {ip(10, 1, 2, 3), k24, 4}},
       0, 9, {ip(10, 1, 2, 3), 4}},
      {"two on the preferred interface: longer prefix", ip(10, 1, 2, 9),
       {{ip(10, 9, 9, 9), k8, 7}, {ip(10, 1, 2, 3), k24, 7}}, 0, 7, {ip(10, 1, 2, 3), 7}},
  };
  for (const RouteCase& c : cases) {
    const SourceRoute r = choose_source_route(c.box, c.interfaces.data(), c.interfaces.size(), c.pinned, c.preferred);
    EXPECT_EQ(r, c.expected) << c.name;
  }
}

TEST(ChooseSourceRoute, PacksAddressAboveInterfaceIndex) {
  const SourceRoute r{ip(10, 0, 0, 2), 3};
  // The address fills the upper 32 bits and the index the lower 32, so neither can disturb the
  // other and unpack gets both back.
  EXPECT_EQ(r.packed(), (uint64_t{ip(10, 0, 0, 2)} << 32) | 3u);
  EXPECT_EQ(SourceRoute::unpack(r.packed()), r);
}

}  // namespace
}  // namespace kel::driver
