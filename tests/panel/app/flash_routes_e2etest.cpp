// The flash routes of the running panel over loopback HTTP, against a box in the peer namespace:
// kel-box-emu announces it (so the panel's box test passes) and sshd runs kel-box-shell for its
// commands. Its disks are two USB disks of a fake system tree whose devices are plain files, one
// holding a mounted STAGEBOX volume; a test helper beside the panel opens them in kel-authopen's
// place. The panel loads an image, updates the box with it and reboots it, writes the image
// whole onto one disk and updates the other's volume.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "tests/panel/app/panel_http_client.h"
#include "tests/panel/flash/card_image_fixture.h"
#include "tests/support/box_ssh_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/sysfs_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tests/support/wait_for.h"
#include "tests/support/panel_address.h"

namespace kel::driver::flash_routes_test {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

class PanelFlash {
 public:
  explicit PanelFlash(uint16_t port) : port_(port) {}
  test::ParsedReply request(const std::string& method, const std::string& target) const {
    const std::string host = "localhost:" + std::to_string(port_);
    return test::http_exchange(port_, method + " " + target + " HTTP/1.1\r\nHost: " + host +
                                          "\r\nContent-Length: 0\r\n\r\n");
  }
  // Polls the status route until no job runs; its last body.
  std::string wait_job() const {
    std::string body;
    test::wait_for(
        [&] {
          body = request("GET", "/api/panel/flash/status").body;
          return body.find("\"running\":false") != std::string::npos;
        },
        180s, 100ms);
    return body;
  }

 private:
  uint16_t port_;
};

// Two external USB disks below the system root root, their devices plain files of 64 MiB: sdb
// blank, sdc with a partition mounted as a STAGEBOX volume holding an older release.
void make_two_usb_disks(const std::string& root) {
  constexpr uint64_t kSectors = 64 * 2048;
  test::add_sysfs_device(root, test::kUsbTree, "sdb", kSectors, true, "Blank Disk");
  test::add_sysfs_device(root, test::kUsbTree + std::string("/x"), "sdc", kSectors, false, "Card Reader");
  test::add_sysfs_partition(root, test::kUsbTree + std::string("/x"), "sdc", "sdc1", kSectors - 2048);
  stdfs::create_directories(root + "/dev/disk/by-label");
  stdfs::create_symlink("../../sdc1", root + "/dev/disk/by-label/STAGEBOX");
  for (const char* disk : {"/dev/sdb", "/dev/sdc"}) {
    test::write_file(root + disk, std::string(1 << 20, '\xAA'));
    ASSERT_EQ(::truncate((root + disk).c_str(), off_t(kSectors * 512)), 0);
  }
  const std::string mount = root + "/media/u/STAGEBOX";
  const std::string old_kernel = "old kernel";
  stdfs::create_directories(mount + "/efi/boot");
  stdfs::create_directories(mount + "/boot");
  stdfs::create_directories(mount + "/.kel-release");
  test::write_file(mount + "/efi/boot/bootx64.efi", "loader");
  test::write_file(mount + "/notes.txt", "notes");
  test::write_file(mount + "/boot/vmlinuz-lts", old_kernel);
  test::write_file(mount + "/.kel-release/MANIFEST.sha256",
                   flash::sha256_hex(std::vector<uint8_t>(old_kernel.begin(), old_kernel.end())) + "  boot/vmlinuz-lts\n");
  stdfs::create_directories(root + "/proc/self");
  test::write_file(root + "/proc/self/mountinfo",
                   "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                   "40 22 8:33 / /media/u/STAGEBOX rw,nosuid - vfat /dev/sdc1 rw,fmask=0022\n");
}

TEST(FlashRoutesSlow, UseWriteToTheBoxAndRebootOverHttp) {
  if (!test::in_test_namespace()) GTEST_SKIP() << "only inside tests/netns-run";
  test::PeerNamespace peer("enkel0");
  const std::string reason = test::BoxSshRig::unavailable_reason(peer);
  if (!reason.empty()) GTEST_SKIP() << reason;
  test::TempDir dir;
  const std::string base = dir.path();
  stdfs::create_directories(base + "/rig");
  stdfs::create_directories(base + "/root/etc/KelvaneAudio");
  stdfs::create_directories(base + "/home");
  stdfs::create_directories(base + "/app/ui");
  test::BoxSshRig rig(peer, base + "/rig", KEL_BUILD_DIR "/tools/kel-box-shell");
  std::string why;
  ASSERT_TRUE(rig.start({}, &why)) << why;
  ASSERT_TRUE(rig.start_box_emu(KEL_BUILD_DIR "/tools/kel-box-emu", "sb-flash"));
  // The site's update key, where the panel looks for it first.
  ASSERT_TRUE(test::write_file(base + "/root/etc/KelvaneAudio/panel_update_key", test::read_file(rig.update_key())));
  ASSERT_EQ(::chmod((base + "/root/etc/KelvaneAudio/panel_update_key").c_str(), 0600), 0);

  std::map<std::string, std::string> files = {{"boot/vmlinuz-lts", std::string(20000, 'k')},
                                              {"stagebox.apkovl.tar.gz", "overlay"},
                                              {"version.json", "{\"release\": \"r9\"}"}};
  std::string list;
  for (const auto& [path, content] : files)
    list += flash::sha256_hex(std::vector<uint8_t>(content.begin(), content.end())) + "  " + path + "\n";
  files[".kel-release/MANIFEST.sha256"] = list;
  ASSERT_TRUE(test::build_card_image(dir, base + "/r9.img", files));
  ASSERT_TRUE(test::gzip_card_image(base + "/r9.img", base + "/r9.img.gz"));

  make_two_usb_disks(base + "/root");
  if (HasFatalFailure()) return;

  ASSERT_TRUE(test::write_file(base + "/app/ui/index.html", "<!DOCTYPE html><title>x</title>"));
  stdfs::copy_file(KEL_PANEL_PATH, base + "/app/KelvaneDriverPanel");
  ::chmod((base + "/app/KelvaneDriverPanel").c_str(), 0755);
  // The panel runs the disk opener it finds beside itself: here one that opens plain files.
  stdfs::copy_file(KEL_SOURCE_DIR "/tests/panel/app/plain_file_opener.py", base + "/app/kel-authopen");
  ::chmod((base + "/app/kel-authopen").c_str(), 0755);
  test::ChildSetup setup;
  setup.extra_env = {"KEL_SYSTEM_ROOT=" + base + "/root", "HOME=" + base + "/home"};
  setup.dropped_env = {"KEL_SYSTEM_ROOT", "HOME", "XDG_CONFIG_HOME"};
  setup.stdin_from_null = true;
  test::ChildProcess panel({base + "/app/KelvaneDriverPanel"}, base + "/panel.out", base + "/panel.err", setup);
  ASSERT_TRUE(panel.started());
  const uint16_t port = test::printed_panel_port(base + "/panel.out");
  ASSERT_NE(port, 0) << test::read_file(base + "/panel.err");
  const PanelFlash api(port);

  test::ParsedReply r = api.request("POST", "/api/panel/flash/use?path=" + base + "/r9.img.gz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}");
  std::string status = api.wait_job();
  EXPECT_NE(status.find("\"message\":\"image_ok\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"release\":\"r9\""), std::string::npos) << status;
  EXPECT_EQ(api.request("GET", "/api/panel/flash/targets").body,
            "{\"ok\":true,\"disks\":["
            "{\"id\":\"sdb\",\"name\":\"Blank Disk\",\"size\":67108864,\"stagebox\":false},"
            "{\"id\":\"sdc\",\"name\":\"Card Reader\",\"size\":67108864,\"stagebox\":true}]}");

  // The whole image onto the blank disk: its first bytes are the image as gzip unpacks it.
  r = api.request("POST", "/api/panel/flash/write?target=disk&disk=sdb&mode=full");
  EXPECT_EQ(r.body, "{\"ok\":true}");
  status = api.wait_job();
  EXPECT_NE(status.find("\"message\":\"flash_written\""), std::string::npos) << status;
  ASSERT_EQ(test::run_tool({"gzip", "-dc"}, base + "/r9.img.gz", base + "/r9.unpacked"), 0);
  const std::string unpacked = test::read_file(base + "/r9.unpacked");
  const std::string written = test::read_file(base + "/root/dev/sdb");
  ASSERT_GE(written.size(), unpacked.size());
  EXPECT_TRUE(written.compare(0, unpacked.size(), unpacked) == 0) << "the disk does not hold the image";
  // The STAGEBOX volume is brought to the release file by file.
  r = api.request("POST", "/api/panel/flash/write?target=disk&disk=sdc");
  EXPECT_EQ(r.body, "{\"ok\":true}");
  status = api.wait_job();
  EXPECT_NE(status.find("\"message\":\"flash_updated\""), std::string::npos) << status;
  for (const auto& [path, content] : files)
    EXPECT_EQ(test::read_file(base + "/root/media/u/STAGEBOX/" + path), content) << path;
  // The old loader this release lacks is gone from the system folders; a file at the card root stays.
  EXPECT_FALSE(stdfs::exists(base + "/root/media/u/STAGEBOX/efi/boot/bootx64.efi"));
  EXPECT_EQ(test::read_file(base + "/root/media/u/STAGEBOX/notes.txt"), "notes");
  // Update mode needs the volume.
  r = api.request("POST", "/api/panel/flash/write?target=disk&disk=sdb");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("\"error\":\"not_stagebox\""), std::string::npos) << r.body;

  // The box is written once the panel has heard its announcement.
  ASSERT_TRUE(test::wait_for(
      [&] {
        r = api.request("POST", "/api/panel/flash/write?target=box&ip=10.77.0.2");
        return r.body == "{\"ok\":true}";
      },
      30s, 200ms))
      << r.body;
  status = api.wait_job();
  EXPECT_NE(status.find("\"kind\":\"box\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"message\":\"box_written\",\"written\":4"), std::string::npos) << status;
  for (const auto& [path, content] : files) EXPECT_EQ(test::read_file(rig.box_file(path)), content) << path;

  r = api.request("POST", "/api/panel/flash/reboot?ip=10.77.0.2");
  EXPECT_EQ(r.body, "{\"ok\":true}");
  status = api.wait_job();
  EXPECT_NE(status.find("\"message\":\"box_rebooting\""), std::string::npos) << status;
  EXPECT_NE(rig.command_log().find("reboot requested"), std::string::npos);
  // An address no box announced never reaches ssh.
  r = api.request("POST", "/api/panel/flash/reboot?ip=10.77.0.9");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"unknown_box\",\"detail\":\"10.77.0.9\"}");
  panel.terminate();
  panel.wait(10s);
}

}  // namespace
}  // namespace kel::driver::flash_routes_test
