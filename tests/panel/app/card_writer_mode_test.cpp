#include "panel/app/card_writer_mode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/disks.h"
#include "tests/support/temp_dir.h"

namespace kel::driver {
namespace {

namespace fs = std::filesystem;

// A sysfs tree below a system root: block devices under /sys/devices, linked from /sys/class/block.
class FixtureSysfs {
 public:
  FixtureSysfs() : env_("KEL_SYSTEM_ROOT", root_.path().c_str()) { fs::create_directories(root_.path() + "/sys/class/block"); }

  // A device below the given device-tree folder with its attributes; partition_of names a parent.
  void add(const std::string& tree, const std::string& name, uint64_t sectors, bool removable,
           const std::string& model = "", bool partition = false) {
    const std::string dir = root_.path() + "/sys/devices/" + tree + "/block/" + name;
    fs::create_directories(dir + "/device");
    test::write_file(dir + "/size", std::to_string(sectors) + "\n");
    test::write_file(dir + "/removable", removable ? "1\n" : "0\n");
    if (!model.empty()) test::write_file(dir + "/device/model", model + "   \n");
    if (partition) test::write_file(dir + "/partition", "1\n");
    fs::create_symlink("../../devices/" + tree + "/block/" + name, root_.path() + "/sys/class/block/" + name);
  }

 private:
  test::TempDir root_;
  test::ScopedEnv env_;
};

constexpr char kUsbTree[] = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
constexpr char kSataTree[] = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";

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
  for (const Case& c : cases) EXPECT_EQ(platform::disks::is_external_usb_disk(c.name), c.external) << c.name;

  std::string name;
  uint64_t size = 0;
  ASSERT_TRUE(platform::disks::is_external_usb_disk("sdb", &name, &size));
  EXPECT_EQ(name, "Flash Disk");
  EXPECT_EQ(size, 31'116'288ull * 512);
  ASSERT_TRUE(platform::disks::is_external_usb_disk("mmcblk0", &name, &size));
  EXPECT_EQ(name, "USB");
}

// Runs the mode with its standard error captured.
int run_mode(const std::vector<std::string>& args, std::string* err_text) {
  std::FILE* err = std::tmpfile();
  const int status = run_card_writer_mode(args, err);
  std::rewind(err);
  char buf[512] = {};
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, err);
  std::fclose(err);
  *err_text = std::string(buf, n);
  return status;
}

TEST(CardWriterMode, GateTable) {
  FixtureSysfs sysfs;
  sysfs.add(kUsbTree, "sdb", 31'116'288, false, "Flash Disk");
  sysfs.add(kUsbTree, "sdb1", 31'000'000, false, "", true);
  sysfs.add("virtual", "loop0", 1000, true);
  test::TempDir work;
  const std::string progress = work.file("progress");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string refusal;  // the device text in the refusal line; unused when accepted
  };
  const Case cases[] = {
      {{"--write-image", "img.gz", "--device", "/dev/sdb", "--progress", progress}, 1, ""},
      {{"--device", "/dev/sda", "--write-image", "img.gz", "--device", "/dev/sdb"}, 1, ""},
      {{"--write-image", "img.gz", "--device", "/dev/sdb1"}, 3, "/dev/sdb1"},
      {{"--write-image", "img.gz", "--device", "/dev/loop0"}, 3, "/dev/loop0"},
      {{"--write-image", "img.gz", "--device", "/dev/sdz"}, 3, "/dev/sdz"},
      {{"--write-image", "img.gz", "--device", "sdb"}, 3, "sdb"},
      {{"--write-image", "img.gz", "--device", "/dev/../dev/sdb"}, 3, "/dev/../dev/sdb"},
      {{"--write-image", "img.gz", "--device", ""}, 3, ""},
      {{"--write-image", "img.gz"}, 3, ""},
      {{"--write-image", "img.gz", "--device", "/dev/sdb", "--device"}, 1, ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(is_card_writer_invocation(c.args));
    std::string err;
    EXPECT_EQ(run_mode(c.args, &err), c.status) << c.args.back();
    if (c.status == 3) {
      EXPECT_EQ(err, "отказ: " + c.refusal + " — не внешняя USB-флешка\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
  EXPECT_EQ(test::read_file(progress), "0 0 ошибка: запись образа в этой сборке недоступна\n");
}

TEST(CardWriterMode, OnlyTheWholeArgumentSelectsTheMode) {
  EXPECT_FALSE(is_card_writer_invocation({"--write-image=img.gz", "--device", "/dev/sdb"}));
  EXPECT_FALSE(is_card_writer_invocation({"-write-image", "--write-images"}));
  EXPECT_FALSE(is_card_writer_invocation({}));
  EXPECT_TRUE(is_card_writer_invocation({"x", "--write-image"}));
}

}  // namespace
}  // namespace kel::driver
