// The mount table as /proc/self/mountinfo lists it: which lines become mounts and how their
// fields are decoded and placed below the system root.
#include <gtest/gtest.h>

#include <string>

#include "platform/mount_table.h"

namespace kel::platform::mounts {
namespace {

TEST(MountTable, DecodesEscapesAndPlacesMountPointsBelowTheRoot) {
  const std::string text =
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "310 29 8:17 / /media/u/KELVANE\\040CARD rw,nosuid shared:170 - vfat /dev/sdb1 rw,uid=1000\n";
  const auto mounts = parse_mount_table(text, "/fixture");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].mount_point, "/fixture/");
  EXPECT_EQ(mounts[0].fs_type, "ext4");
  EXPECT_EQ(mounts[1].mount_point, "/fixture/media/u/KELVANE CARD");
  EXPECT_EQ(mounts[1].source, "/dev/sdb1");
  EXPECT_EQ(mounts[1].fs_type, "vfat");
  EXPECT_EQ(parse_mount_table(text, "")[1].mount_point, "/media/u/KELVANE CARD");
}

TEST(MountTable, SkipsLinesWithoutTheTablesShape) {
  const std::string text =
      "\n"
      "22 1 259:2 / - ext4 /dev/a rw\n"        // too few fields before the separator
      "23 1 259:2 / /mnt rw shared:1 - ext4\n"  // no source after the type
      "24 1 259:2 / /mnt/ok rw - ext4 /dev/b rw";
  const auto mounts = parse_mount_table(text, "");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].mount_point, "/mnt/ok");
  EXPECT_EQ(mounts[0].source, "/dev/b");
}

TEST(MountTable, LabelLinkNames) {
  struct Case {
    std::string link_name;
    std::string label;
  };
  const Case cases[] = {
      {"STAGEBOX", "STAGEBOX"},
      {"MODS\\040USB", "MODS USB"},
      {"a\\057b", "a/b"},      // decoded as written: a label is shown, never a path
      {"x\\400", "x\\400"},    // not an octal byte
      {"cut\\04", "cut\\04"},  // too short for an escape
      {"\\134\\061", std::string("\\") + "1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(volume_label_of_link_name(c.link_name), c.label) << c.link_name;
}

}  // namespace
}  // namespace kel::platform::mounts
