/*
 * Feeds hand-built interface tables to pick_wired_interface and compares the name it returns.
 * wired_entry builds each row, and the test copies a case's rows and its list of wireless names
 * into a fresh table. An empty result means that no row qualified, as when the table is empty or
 * holds loopback only.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/bridge/wired_interface_choice.h"

namespace kel::driver {
namespace {

net::InterfaceEntry wired_entry(const char* name, const char* address) {
  net::InterfaceEntry e;
  e.name = name;
  in_addr a{};
  inet_pton(AF_INET, address, &a);
  e.address = a.s_addr;
  // Address and mask are both in network byte order; inet_pton already yields that.
  e.netmask = htonl(0xFFFFFF00);
  return e;
}

TEST(PtpWiredInterfaceChoice, LinkLocalWiredInterfaceWinsThenTheFirstWiredOne) {
  struct Case {
    const char* what;
    std::vector<net::InterfaceEntry> entries;
    std::vector<std::string> wireless;
    std::string expected;
  };
  const Case cases[] = {
      {"link-local preferred", {wired_entry("lo0", "127.0.0.1"), wired_entry("en0", "192.168.1.10"), wired_entry("en5", "169.254.3.4")}, {}, "en5"},
      {"wireless en1 skipped", {wired_entry("en1", "192.168.1.20"), wired_entry("en0", "192.168.1.10")}, {"en1"}, "en0"},
      {"wireless link-local skipped", {wired_entry("en0", "192.168.1.10"), wired_entry("en1", "169.254.9.9")}, {"en1"}, "en0"},
      {"wireless by name", {wired_entry("wlan0", "169.254.1.1"), wired_entry("ap1", "10.0.0.1"), wired_entry("eth1", "10.0.0.2")}, {}, "eth1"},
      {"only loopback", {wired_entry("lo", "127.0.0.1"), wired_entry("lo0", "127.0.0.2")}, {}, ""},
      {"nothing at all", {}, {}, ""},
      {"first of two plain", {wired_entry("kel0", "10.77.0.1"), wired_entry("eth0", "10.0.0.1")}, {}, "kel0"},
  };
  for (const auto& c : cases) {
    net::InterfaceTable table;
    table.entries = c.entries;
    table.wireless = c.wireless;
    EXPECT_EQ(pick_wired_interface(table), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kel::driver
