/*
 * Builds a fake class/net tree in a temporary folder and checks which interfaces are reported as
 * wireless, and in what order. The root path is handed to the source, so the result does not
 * depend on the machine's own interfaces.
 */
#include "platform/net/interface_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

using kel::test::TempDir;
using kel::test::write_file;

// Makes a fake device folder for an interface under root/class/net.
void add_interface(const TempDir& root, const std::string& name, int ifindex, const char* marker) {
  const std::string dir = root.path() + "/class/net/" + name;
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // A negative index leaves the ifindex file out, to model an interface whose index cannot be
  // read.
  if (ifindex >= 0) {
    ASSERT_TRUE(write_file(dir + "/ifindex", std::to_string(ifindex) + "\n"));
  }
  if (marker) {
    ASSERT_EQ(::mkdir((dir + "/" + marker).c_str(), 0755), 0);
  }
}

TEST(SystemInterfaceSource, WirelessInterfacesAreThoseWithAWirelessOrPhyFolderInIndexOrder) {
  TempDir root;
  ASSERT_EQ(::mkdir((root.path() + "/class").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root.path() + "/class/net").c_str(), 0755), 0);
  add_interface(root, "lo", 1, nullptr);
  add_interface(root, "eth0", 2, nullptr);
  add_interface(root, "wlp3s0", 12, "phy80211");
  add_interface(root, "wlan0", 3, "wireless");
  add_interface(root, "mlan9", -1, "wireless");  // no index: after the indexed ones
  const auto names = kel::platform::net::make_system_interface_source(root.path())->wireless_names();
  // Order is by number, 3 before 12, not by creation, where wlp3s0 came first. lo and eth0 have no
  // marker folder and drop out.
  EXPECT_EQ(names, (std::vector<std::string>{"wlan0", "wlp3s0", "mlan9"}));
}

TEST(SystemInterfaceSource, MissingDeviceFolderGivesNoWirelessInterfaces) {
  TempDir root;
  EXPECT_TRUE(kel::platform::net::make_system_interface_source(root.path())->wireless_names().empty());
}

}  // namespace
