/*
 * Tests how the server text and the host's own addresses decide whether a server is local and
 * whether its address is known. classify_server_locality gets a fake table source that counts its
 * calls, so the cases also show when the text or a loopback address settles the matter without a
 * look at the interfaces. parse_server_address and trimmed_server_text are checked alone.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/bridge/server_locality.h"

namespace kel::driver {
namespace {

uint32_t ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

net::InterfaceEntry entry(const char* name, const char* address) {
  net::InterfaceEntry e;
  e.name = name;
  e.address = ipv4(address);
  return e;
}

TEST(ServerLocality, TextAddressAndOwnInterfacesDecideLocalAndKnown) {
  struct Case {
    std::string text;
    const char* address;  // the server address the bridge holds
    bool local;
    bool known;
    bool table_asked;
  };
  const Case cases[] = {
      {" 127.0.0.1\n", "0.0.0.0", true, true, false},
      {"\t127.0.0.1\r\n", "127.0.0.1", true, true, false},
      {std::string("127.0.0.1\0garbage", 17), "0.0.0.0", true, true, false},
      {"localhost", "0.0.0.0", true, true, false},
      {" localhost ", "127.0.0.1", true, true, false},
      {"127.0.0.2", "127.0.0.2", true, true, false},
      {"10.77.0.9", "10.77.0.9", true, true, true},  // an address of this host's en0
      {"10.0.0.5", "10.0.0.5", false, true, true},   // another host
      {"auto", "0.0.0.0", false, false, false},
      {"", "0.0.0.0", false, false, false},
      {"mixer.local", "0.0.0.0", false, false, false},
  };
  for (const auto& c : cases) {
    int asked = 0;
    const InterfaceTableSource source = [&](bool refresh) {
      ++asked;
      // A query must ask for a refreshed table.
      EXPECT_TRUE(refresh);
      auto table = std::make_shared<net::InterfaceTable>();
      table->entries = {entry("lo0", "127.0.0.1"), entry("en0", "10.77.0.9"), entry("en5", "169.254.3.4")};
      return std::shared_ptr<const net::InterfaceTable>(table);
    };
    const ServerLocality got = classify_server_locality(c.text, ipv4(c.address), source);
    EXPECT_EQ(got.is_local, c.local) << c.text;
    EXPECT_EQ(got.address_known, c.known) << c.text;
    EXPECT_EQ(asked, c.table_asked ? 1 : 0) << c.text;
  }
}

TEST(ServerLocality, WithoutAnInterfaceTableAnotherAddressIsRemote) {
  // This address counted as local above, where a table listed it; a null source leaves only the
  // loopback checks.
  const ServerLocality got = classify_server_locality("10.77.0.9", ipv4("10.77.0.9"), nullptr);
  EXPECT_FALSE(got.is_local);
  EXPECT_TRUE(got.address_known);
}

TEST(ServerLocality, ServerTextParsesToAnAddressAndLocalhostIsLoopback) {
  struct Case {
    std::string text;
    const char* address;
  };
  const Case cases[] = {
      {"localhost", "127.0.0.1"},
      {" localhost\n", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {" 10.0.0.5\r\n", "10.0.0.5"},
      {std::string("10.0.0.5\0.7", 11), "10.0.0.5"},
      {"", "0.0.0.0"},
      {"auto", "0.0.0.0"},
      {" auto ", "0.0.0.0"},
      {"10.0.0", "0.0.0.0"},
      {"1.2.3.4.5", "0.0.0.0"},
      {"256.1.1.1", "0.0.0.0"},
      {"mixer.local", "0.0.0.0"},
      {"LOCALHOST", "0.0.0.0"},
      {std::string(300, '1'), "0.0.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_server_address(c.text), ipv4(c.address)) << c.text;
}

TEST(ServerLocality, TrimmingCutsAtNulAndStripsOnlyLineSpace) {
  EXPECT_EQ(trimmed_server_text(" \t10.0.0.5\r\n"), "10.0.0.5");
  EXPECT_EQ(trimmed_server_text(std::string_view("a\0b", 3)), "a");
  // Vertical tab is not among the characters stripped.
  EXPECT_EQ(trimmed_server_text("\v10.0.0.5"), "\v10.0.0.5");
  EXPECT_EQ(trimmed_server_text(" \n "), "");
}

}  // namespace
}  // namespace kel::driver
