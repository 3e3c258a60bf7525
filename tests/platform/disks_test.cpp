/*
 * Checks how block devices are judged to be external USB disks, and how the texts behind that
 * judgement are parsed. The first test builds a fake sysfs tree and asks about whole devices; the
 * others call the parsing and naming helpers directly with edge-case strings. Sizes in sysfs are
 * counted in 512-byte sectors, so the expected byte values are written as sectors times 512.
 */
#include "platform/disks.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/disk_partitions.h"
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
  sysfs.add(kSataTree, "usb1", 1000, false);  // named like a bus, on a SATA controller

  struct Case {
    std::string name;
    bool external;
  };
  // The last row holds names that were never added to the tree, among them an empty one and one
  // that reaches sdb through a parent folder. They must be refused although sdb itself qualifies.
  const Case cases[] = {
      {"sdb", true},  {"mmcblk0", true}, {"sdc", true},    {"sdb1", false},         {"sda", false}, {"sdd", false},
      {"sde", false}, {"loop0", false},  {"zram0", false}, {"dm-0", false},         {"sr0", false}, {"usb1", false},
      {"sdz", false}, {"", false},       {"..", false},    {"../block/sdb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_external_usb_disk(c.name), c.external) << c.name;

  std::string name;
  uint64_t size = 0;
  ASSERT_TRUE(is_external_usb_disk("sdb", &name, &size));
  EXPECT_EQ(name, "Flash Disk");
  EXPECT_EQ(size, 31'116'288ull * 512);
  ASSERT_TRUE(is_external_usb_disk("mmcblk0", &name, &size));
  // The fixture gave this card no model text, so the name falls back to "USB" and replaces the one
  // left from the call before.
  EXPECT_EQ(name, "USB");
}

TEST(ExternalUsbDisk, AttributeTexts) {
  struct Case {
    std::string contents;
    std::string text;
  };
  // Only the first line counts, with blanks trimmed at both ends. A zero byte inside the text is
  // kept, so those strings are built with an explicit length; otherwise they would end at that
  // byte.
  const Case cases[] = {
      {"1\n", "1"},
      {" Flash Disk  \n", "Flash Disk"},
      {"\tSSD\r\nsecond line\n", "SSD"},
      {"", ""},
      {"\n", ""},
      {"  \t\r", ""},
      {"no newline", "no newline"},
      {std::string("a\0b\n", 4), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(sysfs_attribute_text(c.contents), c.text) << c.contents;
}

TEST(ExternalUsbDisk, SizesNamesAndMediaNames) {
  struct SizeCase {
    std::string text;
    bool external;
    uint64_t bytes;
  };
  // The limit is inclusive: 500,000,000 sectors are exactly 256,000,000,000 bytes and pass, one
  // more fails. The last row is too large for 64 bits and must be refused, not wrapped.
  const SizeCase sizes[] = {
      {"31116288", true, 31'116'288ull * 512},
      {"500000000", true, 256'000'000'000ull},
      {"500000001", false, 0},
      {"0", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"12a", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const SizeCase& c : sizes) {
    // Set to zero for each row, so a size from an earlier row cannot stand in for a result.
    uint64_t bytes = 0;
    EXPECT_EQ(external_disk_bytes(c.text, &bytes), c.external) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
  for (const char* name : {"sdb", "mmcblk0", "nvme0n1", "sd_b-1"}) EXPECT_TRUE(is_candidate_disk_name(name)) << name;
  // Refused are names that could leave the device folder, kinds such as loop, optical, md and dm
  // devices, and a blank inside a name.
  for (const char* name : {"", "..", "sd/b", "loop0", "sr0", "md127", "dm-3", "s d"})
    EXPECT_FALSE(is_candidate_disk_name(name)) << name;
  EXPECT_FALSE(is_candidate_disk_name(std::string(65, 'a')));
  EXPECT_EQ(disk_media_name("Kingston", "DataTraveler"), "Kingston DataTraveler");
  EXPECT_EQ(disk_media_name("", "DataTraveler"), "DataTraveler");
  EXPECT_EQ(disk_media_name("Kingston", ""), "Kingston");
  EXPECT_EQ(disk_media_name("", ""), "USB");
}

TEST(DiskPartitions, SizeAttribute) {
  struct Case {
    std::string contents;
    uint64_t bytes;
  };
  // Unlike external_disk_bytes, this reader skips leading blanks and takes the digits up to the
  // next blank, so "12 34" gives 12 sectors. 36028797018963968 is 2^55, and times 512 that is
  // 2^64, one past the range, so it gives 0.
  const Case cases[] = {
      {"2048\n", 2048ull * 512},
      {"  7\n", 7ull * 512},
      {"12 34", 12ull * 512},
      {"", 0},
      {"x1", 0},
      {"-1\n", 0},  // a sign is no sector count
      {"+5", 0},
      {"36028797018963967", 36'028'797'018'963'967ull * 512},  // the most that fits in 64 bits
      {"36028797018963968", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(partition_size_bytes(c.contents), c.bytes) << c.contents;
}

}  // namespace
}  // namespace kel::platform::disks
