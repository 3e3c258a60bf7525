/*
 * Checks how interfaces are sorted into wireless, wired and neither, both on hand-built tables and
 * through the process-wide cached table. The rules look at an interface's name and at the table's
 * wireless list; the calls that take no table read the cache, which the fixture fills from a fake
 * source. A fixture test therefore needs its source installed before it asks, and the teardown
 * puts the system source back so that later tests don't meet fake interfaces. Counts of queries
 * and allocations show whether a lookup reached the source or the heap.
 */
#include "common/net/interface_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "common/net/interface_table_cache.h"
#include "tests/common/fake_interface_source.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/fake_clock.h"

namespace {

using kel::net::InterfaceTable;
using kel::test::FakeClock;
using kel::test::FakeInterfaceSource;
using kel::test::inet_record;
using kel::test::ipv4;

// Puts a fake source and clock behind the process-wide table for one test.
struct ProcessTableFixture : ::testing::Test {
  std::shared_ptr<FakeInterfaceSource> source = std::make_shared<FakeInterfaceSource>();
  FakeClock clock;
  void SetUp() override {
    // The lambda captures the fixture by pointer, so the installed clock is valid only while this
    // fixture lives. TearDown has to replace it before the fixture is destroyed.
    kel::net::interface_table_state().install_for_testing(source, [this] { return clock.now_ns(); });
  }
  void TearDown() override {
    kel::net::interface_table_state().install_for_testing(kel::platform::net::make_system_interface_source(), {});
  }
};

struct NameCase {
  const char* name;
  bool listed;          // the system lists it as IEEE 802.11
  bool wireless_name;   // wireless by its name alone
  // Expected verdict from name and listing together. A loopback name gives false even when it is
  // listed, as lo0 and loop5 show.
  bool wireless;
  // Not simply the opposite of wireless: for a loopback name both flags are false.
  bool wired;
};

// Rows that share a name differ only in the listing, which shows what it adds: en0, awdl0, utun0
// and bridge0 turn from wired to wireless, while lo0 stays neither. By name alone, wlan and wifi
// also count in the middle, as in mywlan2 and xwifi.
const NameCase kNameCases[] = {
    {"ap1", false, true, true, false},
    {"en0", false, false, false, true},
    {"en0", true, false, true, false},
    {"lo0", false, false, false, false},
    {"lo0", true, false, false, false},
    {"awdl0", false, false, false, true},
    {"awdl0", true, false, true, false},
    {"utun0", false, false, false, true},
    {"utun0", true, false, true, false},
    {"bridge0", false, false, false, true},
    {"bridge0", true, false, true, false},
    {"wlan0", false, true, true, false},
    {"wifi1", false, true, true, false},
    {"mywlan2", false, true, true, false},
    {"xwifi", false, true, true, false},
    {"Ap1", false, false, false, true},    // case-sensitive
    {"WLAN0", false, false, false, true},
    {"eap0", false, false, false, true},  // "ap" only counts at the start
    {"lan0", false, false, false, true},
    {"loop5", true, false, false, false},
};

TEST_F(ProcessTableFixture, InterfacesAreClassifiedByNameAndSystemListing) {
  for (const auto& c : kNameCases) {
    SCOPED_TRACE(std::string(c.name) + (c.listed ? " listed" : " not listed"));
    InterfaceTable table;
    table.entries.push_back(kel::net::InterfaceEntry{c.name, ipv4(10, 0, 0, 1), ipv4(255, 0, 0, 0), {}, false});
    if (c.listed) table.wireless.push_back(c.name);
    source->set({inet_record(c.name, ipv4(10, 0, 0, 1), ipv4(255, 0, 0, 0))},
                c.listed ? std::vector<std::string>{c.name} : std::vector<std::string>{});
    // Installing again for each row drops the table cached for the row before. The fake clock
    // stands still, so that table would otherwise never grow old and would keep answering.
    kel::net::interface_table_state().install_for_testing(source, [this] { return clock.now_ns(); });

    EXPECT_EQ(kel::net::is_wireless_name(c.name), c.wireless_name);
    EXPECT_EQ(kel::net::is_wireless_interface(table, c.name), c.wireless);
    EXPECT_EQ(kel::net::is_wireless_interface(c.name, false), c.wireless);
    EXPECT_EQ(kel::net::is_wireless_interface(c.name, true), c.wireless);
    EXPECT_EQ(kel::net::wired_interfaces(table).size(), c.wired ? 1u : 0u);
    EXPECT_EQ(kel::net::is_on_wireless_subnet(ipv4(10, 0, 0, 99), false), c.wireless);
  }
}

// A name that is wireless by itself, an empty name and a loopback name are all settled before the
// table is fetched, so the source sees no query even though nothing has been cached yet.
TEST_F(ProcessTableFixture, WirelessByNameNeedsNoTable) {
  EXPECT_TRUE(kel::net::is_wireless_interface("ap1", true));
  EXPECT_FALSE(kel::net::is_wireless_interface("", true));
  EXPECT_FALSE(kel::net::is_wireless_interface("lo0", true));
  EXPECT_EQ(source->queries(), 0);
}

// Two of the five entries survive: lo0 is loopback, en1 is in the wireless list and the fourth has
// no name. en0 comes back twice because the result holds one item per address, not per interface.
TEST(WiredInterfaces, EachAddressOfAWiredInterfaceIsListedInTableOrder) {
  InterfaceTable table;
  table.entries = {
      {"en0", ipv4(192, 168, 1, 10), ipv4(255, 255, 255, 0), {1, 2, 3, 4, 5, 6}, true},
      {"lo0", ipv4(127, 0, 0, 1), ipv4(255, 0, 0, 0), {}, false},
      {"en1", ipv4(10, 0, 0, 5), ipv4(255, 0, 0, 0), {}, false},
      {"", ipv4(10, 1, 0, 5), ipv4(255, 0, 0, 0), {}, false},
      {"en0", ipv4(172, 16, 0, 10), ipv4(255, 255, 0, 0), {1, 2, 3, 4, 5, 6}, true},
  };
  table.wireless = {"en1"};
  const auto wired = kel::net::wired_interfaces(table);
  ASSERT_EQ(wired.size(), 2u);
  EXPECT_EQ(wired[0].address, ipv4(192, 168, 1, 10));
  EXPECT_EQ(wired[1].address, ipv4(172, 16, 0, 10));
  EXPECT_TRUE(wired[1].has_mac);
}

TEST(WirelessSubnet, AddressIsOnAWirelessSubnetWhenAMatchingNonLoopbackEntryIsWireless) {
  InterfaceTable table;
  table.entries = {
      {"lo0", ipv4(127, 0, 0, 1), ipv4(255, 0, 0, 0), {}, false},
      {"en0", ipv4(192, 168, 1, 10), ipv4(255, 255, 255, 0), {}, false},
      {"en1", ipv4(10, 0, 5, 2), ipv4(255, 255, 0, 0), {}, false},
      {"wlan0", ipv4(172, 16, 0, 2), ipv4(255, 255, 255, 0), {}, false},
      {"en2", ipv4(10, 20, 0, 1), ipv4(255, 255, 0, 0), {}, false},
      {"ap3", ipv4(10, 20, 2, 1), ipv4(255, 255, 255, 0), {}, false},
  };
  table.wireless = {"en1"};
  struct Case {
    uint32_t address;
    bool expected;
  } cases[] = {
      {ipv4(192, 168, 1, 77), false},  // wired subnet
      {ipv4(10, 0, 99, 1), true},      // listed wireless
      {ipv4(172, 16, 0, 9), true},     // wireless by name
      {ipv4(127, 0, 0, 5), false},     // only a loopback entry matches
      {ipv4(8, 8, 8, 8), false},       // no subnet
      {ipv4(10, 20, 2, 9), true},      // a wired match first, then a wireless one
      {ipv4(10, 20, 3, 9), false},
  };
  for (const auto& c : cases) EXPECT_EQ(kel::net::is_on_wireless_subnet(table, c.address), c.expected) << c.address;
}

TEST_F(ProcessTableFixture, ClassifyingAgainstTheCachedTableAllocatesNothing) {
  source->set({inet_record("en0", ipv4(192, 168, 1, 10), ipv4(255, 255, 255, 0)),
               inet_record("en1", ipv4(10, 0, 0, 2), ipv4(255, 0, 0, 0))},
              {"en1"});
  // Builds the table before counting starts, so the counter sees the lookups alone. This is also
  // the single query expected at the end.
  ASSERT_EQ(kel::net::get_interface_table(true)->entries.size(), 2u);
  kel::test::AllocationCounter counter;
  // The answers are stored in a plain array and checked after the count is read, so that nothing
  // the assertions allocate can be counted.
  bool answers[] = {
      kel::net::is_wireless_interface("en0", false),
      kel::net::is_wireless_interface("en1", true),
      kel::net::is_on_wireless_subnet(ipv4(10, 1, 1, 1), false),
      kel::net::is_on_wireless_subnet(ipv4(192, 168, 1, 1), true),
  };
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_FALSE(answers[0]);
  EXPECT_TRUE(answers[1]);
  EXPECT_TRUE(answers[2]);
  EXPECT_FALSE(answers[3]);
  EXPECT_EQ(source->queries(), 1);
}

}  // namespace
