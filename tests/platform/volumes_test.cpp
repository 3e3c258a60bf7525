/*
 * Builds a mount table and a by-label folder below a temporary system root and checks which mounts
 * are listed as removable volumes and under which name.
 */
#include "platform/volumes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace kel::platform::volumes {
namespace {

TEST(RemovableVolumes, MountsBelowTheVolumeRootsNamedByLabelOrFolder) {
  test::TempDir root;
  test::ScopedEnv system_root("KEL_SYSTEM_ROOT", root.path().c_str());
  test::ScopedEnv user("USER", "ann");
  std::filesystem::create_directories(root.path() + "/proc/self");
  std::filesystem::create_directories(root.path() + "/dev/disk/by-label");
  // The link leads to /dev/sdb1 below the root, which ties the label to the device in row 40. Its
  // name keeps the blank as an octal escape.
  std::filesystem::create_symlink("../../sdb1", root.path() + "/dev/disk/by-label/MODS\\040USB");
  // Only rows 40 and 41 remain. The others are the root, a hidden folder, /mnt itself, /mnt2 which
  // merely shares its first letters, another user's folder, a repeat of row 41 and a malformed
  // line.
  ASSERT_TRUE(test::write_file(root.path() + "/proc/self/mountinfo",
                               "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
                               "40 22 8:17 / /media/ann/MODS\\040USB rw - vfat /dev/sdb1 rw\n"
                               "41 22 8:33 / /run/media/ann/stick rw - exfat /dev/sdc1 rw\n"
                               "42 22 8:49 / /mnt/.hidden rw - vfat /dev/sdd1 rw\n"
                               "43 22 8:50 / /mnt rw - ext4 /dev/sdd2 rw\n"
                               "44 22 8:51 / /mnt2/x rw - ext4 /dev/sdd3 rw\n"
                               "45 22 8:52 / /media/bob/other rw - vfat /dev/sde1 rw\n"
                               "46 22 8:33 / /run/media/ann/stick rw - exfat /dev/sdc1 rw\n"
                               "short line\n"));
  const std::vector<RemovableVolume> list = list_removable_volumes();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].mount, root.path() + "/media/ann/MODS USB");
  EXPECT_EQ(list[0].name, "MODS USB");
  EXPECT_EQ(list[1].mount, root.path() + "/run/media/ann/stick");
  // No label link leads to sdc1, so the last part of the mount point serves as the name.
  EXPECT_EQ(list[1].name, "stick");
}

TEST(RemovableVolumes, NoMountTableGivesNoVolumes) {
  test::TempDir root;
  test::ScopedEnv system_root("KEL_SYSTEM_ROOT", root.path().c_str());
  EXPECT_TRUE(list_removable_volumes().empty());
}

}  // namespace
}  // namespace kel::platform::volumes
