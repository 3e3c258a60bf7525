#include "platform/disks.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/sysfs_fixture.h"

namespace kel::platform::disks {
namespace {

using test::FixtureSysfs;
using test::kSataTree;
using test::kUsbTree;

TEST(ExternalUsbDisk, SysfsTable) {
  FixtureSysfs sysfs;
  sysfs.add(kUsbTree, "sdb", 31'116'288, false, "Flash Disk");
  sysfs.add(kUsbTree, "sdb1", 31'000'000, false, "", true);
  sysfs.add(kSataTree, "sda", 1'000'215'216, false, "SSD");
  sysfs.add("platform/mmc0/mmc_host/mmc0/mmc0:0001", "mmcblk0", 62'333'952, true);
  sysfs.add(kUsbTree, "sdc", 500'000'000, false);      // exactly 256,000,000,000 bytes
  sysfs.add(kUsbTree, "sdd", 500'000'001, false);      // one sector more
  sysfs.add(kUsbTree, "sde", 0, false);                // no medium
  sysfs.add("virtual", "loop0", 1000, true);
  sysfs.add("virtual", "zram0", 1000, true);
  sysfs.add("virtual", "dm-0", 1000, true);
  sysfs.add(kUsbTree, "sr0", 1000, true);

  struct Case {
    std::string name;
    bool external;
  };
  const Case cases[] = {
      {"sdb", true},   {"mmcblk0", true}, {"sdc", true},    {"sdb1", false},   {"sda", false},
      {"sdd", false},  {"sde", false},    {"loop0", false}, {"zram0", false},  {"dm-0", false},
      {"sr0", false},  {"sdz", false},    {"", false},      {"..", false},     {"../block/sdb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_external_usb_disk(c.name), c.external) << c.name;

  std::string name;
  uint64_t size = 0;
  ASSERT_TRUE(is_external_usb_disk("sdb", &name, &size));
  EXPECT_EQ(name, "Flash Disk");
  EXPECT_EQ(size, 31'116'288ull * 512);
  ASSERT_TRUE(is_external_usb_disk("mmcblk0", &name, &size));
  EXPECT_EQ(name, "USB");
}

}  // namespace
}  // namespace kel::platform::disks
