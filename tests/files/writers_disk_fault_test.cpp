// Every writer of a file that matters, on a full disk and in a read-only folder: the write fails
// with the system's reason, and what a reader finds afterwards is exactly what lay there before (the
// old file whole, no temporary file, no report cut short).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "cli/commands/stagebox_report_store.h"
#include "common/config/driver_config.h"
#include "common/fs/safe_file.h"
#include "modules/posix_store_file_ops.h"
#include "panel/app/first_run_marker.h"
#include "observation/measurement_report.h"
#include "observation/selftest_report_writer.h"
#include "panel/flash/box_ssh_argv.h"
#include "panel/flash/flash_platform.h"
#include "panel/flash/progress_file.h"
#include "panel/modules/write_file_atomic.h"
#include "platform/config_grant.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace {

namespace stdfs = std::filesystem;
using test::DiskFault;

constexpr size_t kDiskBytes = 256 * 1024;

// One writer: writes a version of its file (or report) into the folder; false with why on failure.
struct Writer {
  const char* name;
  std::function<bool(const std::string& dir, const std::string& text, std::string* why)> write;
  bool says_why = true;  // its failure comes with the system's reason
};

std::string big_text(char c) { return std::string(20'000, c) + "\n"; }

driver::selftest::SelfTestReport selftest_report(const std::string& text) {
  driver::selftest::SelfTestReport r;
  r.verdict.text = text;
  return r;
}

const Writer kWriters[] = {
    {.name = "shared atomic writer",
     .write = [](const std::string& dir, const std::string& text,
                 std::string* why) { return fs::write_file_atomically(dir + "/settings.json", text, why); }},
    {.name = "self-test report",
     .write =
         [](const std::string& dir, const std::string& text, std::string* why) {
           return !driver::selftest::save_selftest_report(dir, selftest_report(text), 1700000000, why).empty();
         }},
    {.name = "measurement report",
     .write =
         [](const std::string& dir, const std::string& text, std::string* why) {
           driver::measure::MeasurementConfig config;
           config.report_dir = dir + "/measurements";
           driver::measure::MeasurementReportInputs inputs;
           inputs.started_epoch_s = 1700000000;
           inputs.driver_log_slice = text;
           std::string path;
           return driver::measure::write_measurement_report(config, inputs, &path, why);
         }},
    {.name = "stagebox report store",
     .write =
         [](const std::string& dir, const std::string& text, std::string* why) {
           cli::StageboxReport report;
           report.node_id = "box-a";
           report.timestamp = "2024-05-01T10:00:00";
           report.stagebox_log = text;
           report.dmesg = text;
           report.sysinfo = "{\"uptime\": 1}";
           const auto now = std::chrono::sys_days(std::chrono::year(2024) / 5 / 2);
           return !cli::store_stagebox_report(report, dir + "/stagebox", now, why).empty();
         }},
    {.name = "module store file",
     .write = [](const std::string& dir, const std::string& text,
                 std::string*) { return modules::PosixStoreFileOps::instance().write_file(dir + "/config.json", text, 0644); },
     .says_why = false},
    {.name = "module change job file",
     .write =
         [](const std::string& dir, const std::string& text, std::string* why) {
           return driver::modules::write_file_atomic(dir + "/mixer/config.json", text.data(), text.size(), why, 0644);
         }},
    {.name = "flash progress file",
     .write = [](const std::string& dir, const std::string& text,
                 std::string* why) { return driver::flash::write_progress_file(dir + "/progress", text, why); }},
    {.name = "first-run marker",
     .write = [](const std::string&, const std::string&, std::string*) { return driver::write_first_run_marker(); },
     .says_why = false},
};

// Every file under dir but the filler, by path, with its content, and every hidden folder: what a
// reader can find there, and what a writer left behind. (A writer may make an empty folder for a
// file it then cannot write.)
std::map<std::string, std::string> what_lies_in(const std::string& dir) {
  std::map<std::string, std::string> found;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).string();
    if (rel == ".filler") continue;
    if (!it->is_directory())
      found[rel] = test::read_file(it->path().string());
    else if (it->path().filename().string().starts_with("."))
      found[rel] = "<folder>";
  }
  return found;
}

std::string describe(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& [path, content] : files) out += path + " (" + std::to_string(content.size()) + " bytes) ";
  return out;
}

TEST(WritersOnABadDisk, EachWriterFailsWithTheReasonAndLeavesTheOldFileWhole) {
  for (const DiskFault fault : {DiskFault::kFull, DiskFault::kReadOnly}) {
    for (const Writer& w : kWriters) {
      SCOPED_TRACE(std::string(w.name) + " on a " + test::disk_fault_name(fault));
      test::TempDir disk;
      const test::SmallDiskRun run = test::run_on_small_disk(disk.path(), kDiskBytes, [&]() -> std::string {
        const std::string dir = disk.path();
        ::setenv("HOME", (dir + "/home").c_str(), 1);
        ::setenv("KEL_SYSTEM_ROOT", (dir + "/root").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        std::string why;
        if (!w.write(dir, big_text('o'), &why)) return "the old version was not written: " + why;
        const std::map<std::string, std::string> before = what_lies_in(dir);
        if (!test::bring_about(fault, dir)) return "the fault could not be brought about";
        why.clear();
        if (w.write(dir, big_text('n'), &why)) return "the write claimed success";
        const char* reason = fault == DiskFault::kFull ? "No space left on device" : "Read-only file system";
        if (w.says_why && why.find(reason) == std::string::npos) return "no reason given: " + why;
        const std::map<std::string, std::string> after = what_lies_in(dir);
        if (after != before) return "before: " + describe(before) + "after: " + describe(after);
        return "";
      });
      if (!run.started) GTEST_SKIP() << run.why_not;
      EXPECT_TRUE(run.exited) << "killed by signal " << run.term_signal;
      EXPECT_EQ(run.report, "");
    }
  }
}

// The system-wide driver settings once granted to the panel's user: the file is the user's, its
// folder root's, so the panel rewrites it where it lies. A disk that takes no more blocks or no
// writes at all refuses the rewrite with its reason before a byte of the old settings changes.
TEST(WritersOnABadDisk, GrantedDriverSettingsStayWhole) {
  constexpr uid_t kPanelUser = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "needs another user to become";
  for (const DiskFault fault : {DiskFault::kFull, DiskFault::kReadOnly}) {
    SCOPED_TRACE(test::disk_fault_name(fault));
    test::TempDir disk;
    const test::SmallDiskRun run = test::run_on_small_disk(disk.path(), kDiskBytes, [&]() -> std::string {
      const std::string folder = disk.path() + "/etc/KelvaneAudio";
      const std::string path = folder + "/driver_config.json";
      std::string why;
      if (!platform::grant_config_file(folder, kPanelUser, &why)) return "no grant: " + why;
      driver::DriverConfig old_config;
      old_config.stagebox_node = std::string(20'000, 'o');
      if (!fs::write_file_in_place(path, driver::format_driver_config_text(old_config), &why))
        return "the old settings were not written: " + why;
      const std::string before = test::read_file(path);
      if (!test::bring_about(fault, disk.path())) return "the fault could not be brought about";
      if (::setresgid(kPanelUser, kPanelUser, kPanelUser) != 0 || ::setresuid(kPanelUser, kPanelUser, kPanelUser) != 0)
        return "cannot become the panel's user";
      const auto change = [](driver::DriverConfig& c) {
        c.stagebox_node = std::string(40'000, 'n');
        return true;
      };
      if (driver::update_driver_config(path, change, &why) != driver::DriverConfigUpdate::kNotWritten)
        return "the rewrite was not refused: " + why;
      const char* reason = fault == DiskFault::kFull ? "No space left on device" : "Read-only file system";
      if (why.find(reason) == std::string::npos) return "no reason given: " + why;
      const std::string after = test::read_file(path);
      if (after != before)
        return "the settings changed from " + std::to_string(before.size()) + " to " + std::to_string(after.size()) +
               " bytes";
      return "";
    });
    if (!run.started) GTEST_SKIP() << run.why_not;
    EXPECT_TRUE(run.exited) << "killed by signal " << run.term_signal;
    EXPECT_EQ(run.report, "");
  }
}

// The panel's file of box host keys is only made when missing: with a disk that takes no writes
// the keys already in it still let the panel reach known boxes, and they stay whole.
TEST(WritersOnABadDisk, KnownBoxKeysStayUsable) {
  for (const DiskFault fault : {DiskFault::kFull, DiskFault::kReadOnly}) {
    SCOPED_TRACE(test::disk_fault_name(fault));
    test::TempDir disk;
    const test::SmallDiskRun run = test::run_on_small_disk(disk.path(), kDiskBytes, [&]() -> std::string {
      const std::string dir = disk.path();
      ::setenv("HOME", (dir + "/home").c_str(), 1);
      ::unsetenv("XDG_CONFIG_HOME");
      driver::flash::Platform platform;
      platform.ssh_path = "/usr/bin/ssh";
      platform.update_key_path = [] { return std::string("/etc/panel_update_key"); };
      driver::flash::set_platform(std::move(platform));
      std::string error;
      if (driver::flash::box_ssh_argv("10.77.0.2", "manifest", &error).empty()) return "no command: " + error;
      const std::string known_hosts = driver::flash::box_known_hosts_path();
      const std::string keys = "10.77.0.2 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKelvaneBoxKey\n";
      if (!test::write_file(known_hosts, keys)) return "cannot write the keys";
      if (!test::bring_about(fault, dir)) return "the fault could not be brought about";
      if (driver::flash::box_ssh_argv("10.77.0.2", "manifest", &error).empty()) return "refused: " + error;
      return test::read_file(known_hosts) == keys ? "" : "the keys changed";
    });
    if (!run.started) GTEST_SKIP() << run.why_not;
    EXPECT_TRUE(run.exited) << "killed by signal " << run.term_signal;
    EXPECT_EQ(run.report, "");
  }
}

}  // namespace
}  // namespace kel
