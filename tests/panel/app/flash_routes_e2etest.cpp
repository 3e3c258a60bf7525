// The flash routes of the running panel over loopback HTTP, against a box in the peer namespace:
// kel-box-emu announces it (so the panel's box test passes) and sshd runs kel-box-shell for its
// commands. The panel loads an image, updates the box with it and reboots it.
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
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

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

  ASSERT_TRUE(test::write_file(base + "/app/ui/index.html", "<!DOCTYPE html><title>x</title>"));
  stdfs::copy_file(KEL_PANEL_PATH, base + "/app/KelvaneDriverPanel");
  ::chmod((base + "/app/KelvaneDriverPanel").c_str(), 0755);
  test::ChildSetup setup;
  setup.extra_env = {"KEL_SYSTEM_ROOT=" + base + "/root", "HOME=" + base + "/home"};
  setup.dropped_env = {"KEL_SYSTEM_ROOT", "HOME", "XDG_CONFIG_HOME"};
  setup.stdin_from_null = true;
  test::ChildProcess panel({base + "/app/KelvaneDriverPanel"}, base + "/panel.out", base + "/panel.err", setup);
  ASSERT_TRUE(panel.started());
  uint16_t port = 0;
  ASSERT_TRUE(test::wait_for(
      [&] {
        const std::string out = test::read_file(base + "/panel.out");
        const std::string prefix = "http://localhost:";
        if (out.compare(0, prefix.size(), prefix) != 0 || out.find('\n') == std::string::npos) return false;
        port = uint16_t(std::stoi(out.substr(prefix.size())));
        return true;
      },
      20s))
      << test::read_file(base + "/panel.err");
  const PanelFlash api(port);

  test::ParsedReply r = api.request("POST", "/api/panel/flash/use?path=" + base + "/r9.img.gz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}");
  std::string status = api.wait_job();
  EXPECT_NE(status.find("\"message\":\"image_ok\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"release\":\"r9\""), std::string::npos) << status;
  EXPECT_EQ(api.request("GET", "/api/panel/flash/targets").body.rfind("{\"ok\":true,\"disks\":[", 0), 0u);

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
