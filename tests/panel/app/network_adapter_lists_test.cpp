/*
 * Checks how a flat list of interface address records becomes adapter rows, wired adapters and a
 * set of local IPv4 addresses. The listing tests pass a fake source and the same Wi-Fi predicate
 * to the functions under test. Those on the office host compare whole results, so an extra,
 * missing or misplaced row fails them. The last test checks the Ethernet name rule by itself.
 */
#include "panel/app/network_adapter_lists.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/wired_interface_name.h"
#include "tests/common/fake_interface_source.h"

namespace {

using kel::driver::NetworkAdapter;
using kel::driver::WiredAdapter;
using kel::test::inet_record;
using kel::test::ipv4;
using kel::test::link_record;
using kel::test::FakeInterfaceSource;
namespace pn = kel::platform::net;

constexpr uint32_t kUp = pn::kInterfaceUp;

// The system's Wi-Fi list of the fake host: en0 is its Wi-Fi adapter.
bool wifi(std::string_view name) { return name == "en0"; }

// A host with loopback, Wi-Fi on en0, Ethernet on eth0 (two addresses) and en7 (down), and
// interfaces that carry addresses but are not Ethernet adapters.
FakeInterfaceSource office() {
  const uint32_t mask24 = ipv4(255, 255, 255, 0);
  // Record order matters. The link record of eth0 stands before en0, yet the expected list puts
  // en0 first, so an adapter takes its place from its first IPv4 record.
  std::vector<pn::InterfaceAddressRecord> records = {
      inet_record("lo", ipv4(127, 0, 0, 1), ipv4(255, 0, 0, 0), kUp | pn::kInterfaceLoopback),
      link_record("eth0", {2, 0, 0, 0, 0, 1}),
      inet_record("en0", ipv4(192, 168, 1, 20), mask24),
      inet_record("eth0", ipv4(10, 77, 0, 1), mask24),
      inet_record("eth0", ipv4(10, 78, 0, 1), mask24),
      inet_record("bridge0", ipv4(10, 79, 0, 1), mask24),
      inet_record("utun3", ipv4(10, 80, 0, 1), mask24),
      inet_record("en7", ipv4(169, 254, 3, 4), ipv4(255, 255, 0, 0), 0),
      inet_record("wlan0", ipv4(192, 168, 9, 2), mask24),
      inet_record("", ipv4(10, 81, 0, 1), mask24),
  };
  return FakeInterfaceSource(records);
}

TEST(NetworkAdapterLists, OneAdapterPerNameWithItsFirstAddress) {
  FakeInterfaceSource source = office();
  const std::vector<NetworkAdapter> adapters = kel::driver::list_ipv4_adapters(source, wifi);
  std::vector<std::string> rows;
  for (const NetworkAdapter& a : adapters)
    rows.push_back(a.name + " " + a.address + (a.loopback ? " loopback" : "") + (a.wireless ? " wireless" : ""));
  // The second eth0 address adds no row, and the record without a name is listed as "unknown".
  // wlan0 is marked wireless although wifi() accepts only en0, so the predicate is not the only
  // thing that decides.
  EXPECT_EQ(rows, (std::vector<std::string>{"lo 127.0.0.1 loopback", "en0 192.168.1.20 wireless", "eth0 10.77.0.1",
                                            "bridge0 10.79.0.1", "utun3 10.80.0.1", "en7 169.254.3.4",
                                            "wlan0 192.168.9.2 wireless", "unknown 10.81.0.1"}));
}

TEST(NetworkAdapterLists, WiredAdaptersAreEthernetNamesThatAreNotWireless) {
  FakeInterfaceSource source = office();
  std::vector<std::string> rows;
  for (const WiredAdapter& w : kel::driver::wired_adapters(source, wifi)) rows.push_back(w.name + " " + w.address);
  // en0 is Wi-Fi; bridge0, utun3 and lo are never wired; the down en7 still counts.
  EXPECT_EQ(rows, (std::vector<std::string>{"eth0 10.77.0.1", "en7 169.254.3.4"}));
}

TEST(NetworkAdapterLists, AddressSetHoldsEveryIpv4Address) {
  FakeInterfaceSource source = office();
  EXPECT_EQ(kel::driver::local_ipv4_addresses(source, wifi),
            (std::set<std::string>{"127.0.0.1", "192.168.1.20", "10.77.0.1", "10.78.0.1", "10.79.0.1", "10.80.0.1",
                                   "169.254.3.4", "192.168.9.2", "10.81.0.1"}));
}

TEST(NetworkAdapterLists, FailedListingFallsBackToLoopback) {
  FakeInterfaceSource empty;
  const auto adapters = kel::driver::list_ipv4_adapters(empty, wifi);
  // Stops on a wrong size, because indexing an empty vector below would be undefined.
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].name, "lo");
  EXPECT_EQ(adapters[0].address, "127.0.0.1");
  EXPECT_TRUE(adapters[0].loopback);
  // The fallback row is loopback, so it must not turn up as a wired adapter.
  EXPECT_TRUE(kel::driver::wired_adapters(empty, wifi).empty());
  EXPECT_EQ(kel::driver::local_ipv4_addresses(empty, wifi), (std::set<std::string>{"127.0.0.1"}));

  // Only link-layer entries: no IPv4 address at all gives the same fallback.
  FakeInterfaceSource links({link_record("eth0", {2, 0, 0, 0, 0, 1})});
  EXPECT_EQ(kel::driver::list_ipv4_adapters(links, wifi).front().name, "lo");
}

TEST(NetworkAdapterLists, EthernetNamesOfThePlatform) {
  for (const char* yes : {"en0", "en7", "enp3s0", "enkel0", "eth0", "eth1"})
    EXPECT_TRUE(pn::is_ethernet_interface_name(yes)) << yes;
  // veth0 and vmenet0 contain "eth" and "en" further in, so a match anywhere in the name would
  // wrongly accept them.
  for (const char* no : {"", "e", "lo", "bridge0", "utun3", "wlan0", "veth0", "kel0", "vmenet0"})
    EXPECT_FALSE(pn::is_ethernet_interface_name(no)) << no;
}

}  // namespace
