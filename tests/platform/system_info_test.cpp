/*
 * Reads system facts from a small tree of proc files under a temporary root, then from the live
 * system. The fixture allows exact values, while the live case can only demand plausible ones.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace {

// mkdir creates one level at a time, so parents come before their children in the list.
void make_system_info_dirs(const std::string& root) {
  for (const char* dir : {"/proc", "/proc/sys", "/proc/sys/kernel"}) mkdir((root + dir).c_str(), 0755);
}

TEST(SystemInfo, ReadsEveryFactFromAFixtureTree) {
  kel::test::TempDir dir;
  make_system_info_dirs(dir.path());
  // The thread count comes from the number of processor entries, here two, while the model name is
  // the same in both.
  ASSERT_TRUE(kel::test::write_file(dir.file("proc/cpuinfo"),
                                    "processor\t: 0\nmodel name\t: Test CPU @ 3.00GHz\n\nprocessor\t: 1\n"
                                    "model name\t: Test CPU @ 3.00GHz\n\n"));
  // The figure is in units of 1024 bytes: 16777216 x 1024 = 2^34, which is 16 << 30.
  ASSERT_TRUE(kel::test::write_file(dir.file("proc/meminfo"), "MemTotal:       16777216 kB\nMemFree: 1 kB\n"));
  ASSERT_TRUE(kel::test::write_file(dir.file("proc/sys/kernel/ostype"), "Linux\n"));
  ASSERT_TRUE(kel::test::write_file(dir.file("proc/sys/kernel/osrelease"), "6.1.0-test\n"));
  ASSERT_TRUE(kel::test::write_file(dir.file("proc/sys/kernel/arch"), "x86_64\n"));
  // The first of the three averages covers one minute.
  ASSERT_TRUE(kel::test::write_file(dir.file("proc/loadavg"), "0.52 0.40 0.30 1/100 42\n"));
  const kel::platform::SystemInfo info = kel::platform::read_system_info(dir.path());
  EXPECT_EQ(info.cpu_model, "Test CPU @ 3.00GHz");
  EXPECT_EQ(info.cpu_threads, 2u);
  EXPECT_EQ(info.memory_bytes, 16ull << 30);
  EXPECT_EQ(info.os_name, "Linux");
  EXPECT_EQ(info.os_release, "6.1.0-test");
  EXPECT_EQ(info.machine, "x86_64");
  EXPECT_DOUBLE_EQ(info.load_average_1m, 0.52);
}

// The root is an empty folder, so no file can be opened; the reader returns defaults instead of
// failing.
TEST(SystemInfo, MissingFilesLeaveZeroAndEmptyValues) {
  kel::test::TempDir dir;
  const kel::platform::SystemInfo info = kel::platform::read_system_info(dir.path());
  EXPECT_EQ(info.cpu_model, "");
  EXPECT_EQ(info.cpu_threads, 0u);
  EXPECT_EQ(info.memory_bytes, 0u);
  EXPECT_EQ(info.os_release, "");
}

TEST(SystemInfo, LiveSystemNamesItsKernel) {
  const kel::platform::SystemInfo info = kel::platform::read_system_info();
  EXPECT_EQ(info.os_name, "Linux");
  EXPECT_FALSE(info.os_release.empty());
  EXPECT_GE(info.cpu_threads, 1u);
  EXPECT_GT(info.memory_bytes, 0u);
}

}  // namespace
