#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/bridge/wired_interface_choice.h"

namespace kel::driver {
namespace {

net::InterfaceEntry entry(const char* name, const char* address) {
  net::InterfaceEntry e;
  e.name = name;
  in_addr a{};
  inet_pton(AF_INET, address, &a);
  e.address = a.s_addr;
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
      {"link-local preferred", {entry("lo0", "127.0.0.1"), entry("en0", "192.168.1.10"), entry("en5", "169.254.3.4")}, {}, "en5"},
      {"wireless en1 skipped", {entry("en1", "192.168.1.20"), entry("en0", "192.168.1.10")}, {"en1"}, "en0"},
      {"wireless link-local skipped", {entry("en0", "192.168.1.10"), entry("en1", "169.254.9.9")}, {"en1"}, "en0"},
      {"wireless by name", {entry("wlan0", "169.254.1.1"), entry("ap1", "10.0.0.1"), entry("eth1", "10.0.0.2")}, {}, "eth1"},
      {"only loopback", {entry("lo", "127.0.0.1"), entry("lo0", "127.0.0.2")}, {}, ""},
      {"nothing at all", {}, {}, ""},
      {"first of two plain", {entry("kel0", "10.77.0.1"), entry("eth0", "10.0.0.1")}, {}, "kel0"},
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
