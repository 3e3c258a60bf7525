/*
 * Checks how raw address records and the system's wireless names become an interface table. IPv4
 * records turn into entries in record order, link records only lend their hardware address to
 * entries of the same name, and the wireless names are filtered and copied in order. Each test
 * hands its own fake source straight to the builder, so no cache or clock is involved.
 */
#include "common/net/interface_table.h"

#include <gtest/gtest.h>

#include "tests/common/fake_interface_source.h"

namespace {

using kel::net::build_interface_table;
using kel::platform::net::AddressFamily;
using kel::platform::net::InterfaceAddressRecord;
using kel::test::FakeInterfaceSource;
using kel::test::inet_record;
using kel::test::ipv4;
using kel::test::link_record;

TEST(InterfaceTableBuild, AddressWithoutNetmaskIsTreatedAsSlash24) {
  auto rec = inet_record("en0", ipv4(10, 1, 2, 3), 0);
  // The cleared flag marks the mask as missing, not the value 0 passed above; the builder then
  // fills in 255.255.255.0.
  rec.has_netmask = false;
  FakeInterfaceSource source({rec});
  const auto table = build_interface_table(source);
  ASSERT_EQ(table.entries.size(), 1u);
  EXPECT_EQ(table.entries[0].netmask, ipv4(255, 255, 255, 0));
}

// Five records give four entries, because the link record makes none of its own. It stands between
// en0's two addresses, so its MAC has to reach an entry before it as well as one after it.
// Matching goes by name, which leaves lo0 and en1 without one.
TEST(InterfaceTableBuild, TwoAddressesOfOneInterfaceGiveTwoEntriesBothWithItsMac) {
  FakeInterfaceSource source({
      inet_record("lo0", ipv4(127, 0, 0, 1), ipv4(255, 0, 0, 0)),
      inet_record("en0", ipv4(192, 168, 1, 10), ipv4(255, 255, 255, 0)),
      link_record("en0", {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc}),
      inet_record("en0", ipv4(10, 0, 0, 10), ipv4(255, 0, 0, 0), 0),
      inet_record("en1", ipv4(172, 16, 0, 2), ipv4(255, 255, 0, 0)),
  });
  const auto table = build_interface_table(source);
  ASSERT_EQ(table.entries.size(), 4u);
  EXPECT_EQ(table.entries[0].name, "lo0");
  EXPECT_FALSE(table.entries[0].has_mac);
  for (int i : {1, 2}) {
    EXPECT_EQ(table.entries[i].name, "en0");
    EXPECT_TRUE(table.entries[i].has_mac);
    EXPECT_EQ(table.entries[i].mac, (std::array<uint8_t, 6>{0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc}));
  }
  EXPECT_EQ(table.entries[1].address, ipv4(192, 168, 1, 10));
  EXPECT_EQ(table.entries[2].address, ipv4(10, 0, 0, 10));  // a down interface's address is kept
  EXPECT_EQ(table.entries[3].name, "en1");
  EXPECT_FALSE(table.entries[3].has_mac);
  EXPECT_EQ(table.entries[3].mac, (std::array<uint8_t, 6>{}));
}

// An eight-byte link address is not cut down to six and an empty one is not padded with zeros;
// both entries stay, with has_mac false.
TEST(InterfaceTableBuild, OnlySixByteLinkAddressesGiveAMac) {
  FakeInterfaceSource source({
      inet_record("ib0", ipv4(10, 0, 0, 1), ipv4(255, 0, 0, 0)),
      link_record("ib0", {1, 2, 3, 4, 5, 6, 7, 8}),
      inet_record("utun0", ipv4(10, 9, 0, 1), ipv4(255, 0, 0, 0)),
      link_record("utun0", {}),
  });
  const auto table = build_interface_table(source);
  ASSERT_EQ(table.entries.size(), 2u);
  EXPECT_FALSE(table.entries[0].has_mac);
  EXPECT_FALSE(table.entries[1].has_mac);
}

// Each of the three records fails a single condition: the family is not IPv4, has_address is
// cleared although an address value is set, or the name is empty.
TEST(InterfaceTableBuild, RecordsWithoutNameOrIpv4AddressGiveNoEntry) {
  InterfaceAddressRecord ipv6;
  ipv6.name = "en0";
  ipv6.has_address = true;
  ipv6.family = AddressFamily::kOther;
  InterfaceAddressRecord no_address = inet_record("en0", ipv4(10, 0, 0, 1), ipv4(255, 0, 0, 0));
  no_address.has_address = false;
  FakeInterfaceSource source({ipv6, no_address, inet_record("", ipv4(10, 0, 0, 2), ipv4(255, 0, 0, 0))});
  EXPECT_TRUE(build_interface_table(source).entries.empty());
}

TEST(InterfaceTableBuild, WirelessListKeepsSystemOrderAndSkipsNamesThatDoNotConvert) {
  // The limit lies between 63 and 64 characters, and a name over it is dropped whole. Were it cut
  // to 63 instead, it would equal longest and show up as an extra item before en0.
  const std::string too_long(64, 'w');
  const std::string longest(63, 'w');
  FakeInterfaceSource source({}, {"en1", "", too_long, "en0", longest});
  const auto table = build_interface_table(source);
  EXPECT_EQ(table.wireless, (std::vector<std::string>{"en1", "en0", longest}));
  EXPECT_TRUE(table.entries.empty());  // a failed or empty address list still gives a table
}

}  // namespace
