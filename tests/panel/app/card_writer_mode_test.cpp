/*
 * Runs the card writer's command-line mode against a made-up sysfs tree and checks the exit status
 * and the exact text on standard error. In the table, status 3 goes with a refusal line that names
 * the device, while status 1 means that the device was accepted and the writer then failed on the
 * missing image.
 */
#include "panel/app/card_writer_mode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/sysfs_fixture.h"
#include "tests/support/temp_dir.h"

namespace kel::driver {
namespace {

using test::FixtureSysfs;
using test::kUsbTree;

// Runs the mode with its standard error captured.
int run_mode(const std::vector<std::string>& args, std::string* err_text) {
  // A temporary file serves as the error stream; it has to be rewound before the text just written
  // can be read back.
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
  // The tree holds a whole USB disk, a partition of it and a loop device outside the USB branch,
  // so just /dev/sdb can be accepted.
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
  // When --device is repeated the last value wins, and one without a value at the end leaves the
  // earlier choice standing. The path must be written exactly: a bare sdb, or a roundabout path to
  // the same disk, is refused.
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
    EXPECT_EQ(err, c.status == 3 ? "отказ: " + c.refusal + " — не внешняя USB-флешка\n" : "");
  }
  // An accepted device reaches the writer, which refuses the missing image before it opens any disk.
  EXPECT_EQ(test::read_file(progress), "0 0 ошибка: не открыть img.gz\n");
}

TEST(CardWriterMode, OnlyTheWholeArgumentSelectsTheMode) {
  EXPECT_FALSE(is_card_writer_invocation({"--write-image=img.gz", "--device", "/dev/sdb"}));
  EXPECT_FALSE(is_card_writer_invocation({"-write-image", "--write-images"}));
  EXPECT_FALSE(is_card_writer_invocation({}));
  // The position does not matter, so the argument is found after another one too.
  EXPECT_TRUE(is_card_writer_invocation({"x", "--write-image"}));
}

}  // namespace
}  // namespace kel::driver
