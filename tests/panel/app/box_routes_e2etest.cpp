// The box views and actions against live peers: kel-hal-host streams the plug-in's stagebox device
// to kel-box-emu in the peer namespace (10.77.0.2), so this host owns the box's return stream; the
// control routes change what the box's telemetry shows. The settings route, run by the built panel
// as an unprivileged user, saves a configuration file that user owns in a folder only root may write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "common/config/driver_config.h"
#include "panel/app/box_control_routes.h"
#include "panel/app/panel_api_router.h"
#include "observation/box_http_client.h"
#include "observation/flat_json_scanner.h"
#include "tests/panel/app/panel_http_client.h"
#include "tests/support/child_process.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tests/support/panel_address.h"

namespace kel::driver {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr const char* kRoutesBox = "sb-routes";
constexpr const char* kRoutesBoxIp = "10.77.0.2";

// Shared by the box and the host. Telemetry and log go to the test's own folder, and inherited
// values of these variables are dropped so that the caller's environment cannot steer the tools.
test::ChildSetup routes_tool_setup(const test::TempDir& dir) {
  test::ChildSetup s;
  s.extra_env = {"KEL_DRIVER_SHM_PATH=" + dir.file("telemetry.shm"), "KEL_DRIVER_LOG_FILE=" + dir.file("driver.log")};
  s.dropped_env = {"KEL_PLUGIN_PATH", "KEL_DRIVER_SHM_PATH", "KEL_DRIVER_LOG_FILE", "KEL_HAL_CLIENTS_SOCKET"};
  s.stdin_from_null = true;
  return s;
}

// The routes' sources with the peer's box as the discovered one; probes, addresses and sends built in.
BoxControlSources peer_box_sources() {
  // The peer is made up from constants, so resolving the node name needs no running listener and
  // no wait for an announcement.
  BoxControlSources s;
  s.boxes = [] {
    BeaconPeer p;
    p.name = kRoutesBox;
    p.kind = 4;
    p.ip = kRoutesBoxIp;
    return std::vector<BeaconPeer>{p};
  };
  return s;
}

// An empty string stands for no reply as well as for a status other than 200, which lets callers
// poll it as "not ready yet".
std::string box_telemetry_text() {
  const auto reply = http_request("GET", kRoutesBoxIp, 5106, "/api/v1/telemetry", 400, "", 65536);
  return reply && reply->status == 200 ? reply->body : std::string();
}

class BoxRoutesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_test_namespace()) GTEST_SKIP() << "only inside tests/netns-run";
  }

  // Starts the box (with extra options) in the peer namespace and the host streaming to it.
  void start(const std::vector<std::string>& extra, bool with_host) {
    ASSERT_GT(peer_.holder(), 0) << "no peer namespace";
    std::vector<std::string> args = {KEL_BUILD_DIR "/tools/kel-box-emu", "--name", kRoutesBox, "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    box_ = std::make_unique<test::ChildProcess>(test::in_namespace(peer_.holder(), args), dir_.file("box.out"),
                                                dir_.file("box.err"), routes_tool_setup(dir_));
    ASSERT_TRUE(box_->started());
    // A telemetry reply proves that the box's HTTP side is up, which the host check and the
    // control calls below depend on.
    ASSERT_TRUE(test::wait_for([] { return !box_telemetry_text().empty(); }, 10s, 50ms))
        << test::read_file(dir_.file("box.err"));
    // Without the host, this side does not take over the box's return stream, as the foreign-owner
    // test needs.
    if (!with_host) return;
    host_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{KEL_BUILD_DIR "/tools/kel-hal-host", "--plugin", KEL_BUILD_DIR "/driver/KelvaneAudio.so",
                                 "--buffer", "64", "--duration", "30", "--quiet", "--no-realtime"},
        dir_.file("host.out"), dir_.file("host.err"), routes_tool_setup(dir_));
    ASSERT_TRUE(host_->started());
    ASSERT_TRUE(test::wait_for([] { return json_scan_raw(box_telemetry_text(), "return_owner_ip") == "10.77.0.1"; },
                               15s, 100ms))
        << box_telemetry_text() << test::read_file(dir_.file("host.err"));
  }

  // Also runs after a skipped SetUp or a failed start, when either pointer may be null. The host
  // stops first, so the stream ends while its receiver is still there.
  void TearDown() override {
    if (host_) {
      host_->terminate();
      host_->wait(10s);
    }
    if (box_) {
      box_->terminate();
      box_->wait(5s);
    }
  }

  // The order of these members matters. The folder comes first because the environment values are
  // built from its paths, and the processes come last so that they are gone before the namespace,
  // the variables and the folder are taken away.
  test::TempDir dir_;
  test::ScopedEnv shm_{"KEL_DRIVER_SHM_PATH", dir_.file("telemetry.shm").c_str()};
  test::ScopedEnv log_{"KEL_DRIVER_LOG_FILE", dir_.file("driver.log").c_str()};
  test::ScopedEnv hal_{"KEL_HAL_CLIENTS_SOCKET", dir_.file("hal.sock").c_str()};
  test::PeerNamespace peer_;
  std::unique_ptr<test::ChildProcess> box_;
  std::unique_ptr<test::ChildProcess> host_;
};

TEST_F(BoxRoutesEndToEnd, ModeDepthAndRateReachTheOwnedBox) {
  // The box starts in reserve mode, so reading "low" later can only come from a change.
  start({"--latency-mode", "reserve"}, true);
  const std::string ok = "{\"ok\":true}";
  EXPECT_EQ(panel_set_mode({{"node", kRoutesBox}, {"mode", "low"}}, peer_box_sources()), ok);
  EXPECT_EQ(panel_reset_depth({{"node", kRoutesBox}}, peer_box_sources()), ok);
  // A rate the panel does not support is answered with an error that carries the rate back as its
  // detail.
  EXPECT_EQ(panel_set_rate({{"node", kRoutesBox}, {"rate", "44100"}}, MiniServerConfig{}, peer_box_sources()),
            "{\"ok\":false,\"error\":\"unsupported_rate\",\"detail\":\"44100\"}");
  EXPECT_EQ(panel_set_rate({{"node", kRoutesBox}, {"rate", "96000"}}, MiniServerConfig{}, peer_box_sources()), ok);
  std::string t;
  // All three values must appear in one telemetry text. The count of depth resets has to be
  // exactly 1, so a reset carried out twice would fail here.
  EXPECT_TRUE(test::wait_for(
      [&] {
        t = box_telemetry_text();
        return json_scan_raw(t, "latency_mode") == "low" && json_scan_u64(t, "depth_resets", 0) == 1 &&
               json_scan_u64(t, "sample_rate", 0) == 96000;
      },
      10s, 50ms))
      << t;
  // Telemetry gives the mask as a plain number, and 0b1010 is 10.
  EXPECT_EQ(json_scan_u64(t, "supported_rate_mask", 0), 0b1010u);
}

TEST_F(BoxRoutesEndToEnd, ForeignOwnerRefusesAllThreeAndGetChangesNothing) {
  start({"--foreign-owner", "10.77.0.9:6134"}, false);
  const std::string refused = "{\"ok\":false,\"error\":\"not_owner\",\"detail\":\"10.77.0.9\"}";
  EXPECT_EQ(panel_set_mode({{"node", kRoutesBox}, {"mode", "low"}}, peer_box_sources()), refused);
  EXPECT_EQ(panel_reset_depth({{"node", kRoutesBox}}, peer_box_sources()), refused);
  EXPECT_EQ(panel_set_rate({{"node", kRoutesBox}, {"rate", "96000"}}, MiniServerConfig{}, peer_box_sources()), refused);
  // Sampled after the three refused calls, so the comparison at the end covers the GET requests
  // alone.
  const std::string before = box_telemetry_text();
  for (const char* path : {"/api/panel/set_mode", "/api/panel/reset_depth", "/api/panel/set_rate"}) {
    PanelReply r;
    // The query carries the node and the values the actions take, so the 405 is owed to the method
    // and not to a missing parameter.
    const std::string request = std::string("GET ") + path + "?node=" + kRoutesBox +
                                "&mode=low&rate=96000 HTTP/1.1\r\nHost: localhost:6001\r\n\r\n";
    // True means that the path was recognised and the reply filled in, which holds for a refusal
    // too.
    ASSERT_TRUE(handle_panel_api(request, 6001, MiniServerConfig{}, r));
    EXPECT_EQ(r.status, 405u);
  }
  std::this_thread::sleep_for(300ms);  // what a datagram sent by mistake would need to show
  const std::string after = box_telemetry_text();
  // The comparison is limited to the fields these three actions would alter, since other telemetry
  // may move between two samples.
  for (const char* key : {"latency_mode", "depth_resets", "sample_rate"})
    EXPECT_EQ(json_scan_raw(after, key), json_scan_raw(before, key)) << key;
}

// A folder only root may write, holding a configuration file the unprivileged user owns.
TEST(SettingsEndToEnd, UnprivilegedPanelSavesAGrantedConfigurationInPlace) {
  // Root is needed to give files to another user and to start the panel under that user's id.
  if (!test::in_test_namespace() || ::geteuid() != 0) GTEST_SKIP() << "needs root inside tests/netns-run";
  // Has to match the ids passed to setpriv below.
  constexpr uid_t kUser = 65534;
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/kel-grant-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string base = pattern;
  // The destructor removes the tree on every way out, including the early return of a failed
  // ASSERT. It is declared before the panel process, so the panel goes first.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { stdfs::remove_all(dir); }
  } cleanup{base};
  // mkdtemp creates the folder with mode 0700, which would stop the unprivileged panel from
  // reaching anything below it.
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const std::string root = base + "/root";
  const std::string folder = root + "/etc/KelvaneAudio";
  stdfs::create_directories(folder);
  stdfs::create_directories(base + "/home");
  stdfs::create_directories(base + "/app/ui");
  // The modes are set outright because the umask decides what create_directories leaves. With 0755
  // the other user can enter and read, but not write.
  for (const std::string& d : {root, root + "/etc", folder, base + "/app", base + "/app/ui"}) ::chmod(d.c_str(), 0755);
  ASSERT_EQ(::chown((base + "/home").c_str(), kUser, kUser), 0);
  ASSERT_TRUE(test::write_file(base + "/app/ui/index.html", "<!DOCTYPE html><title>x</title>"));
  stdfs::copy_file(KEL_PANEL_PATH, base + "/app/KelvaneDriverPanel");
  const std::string config = folder + "/driver_config.json";
  // One field must survive the save and the other must change: the channel count stays 128 while
  // the interface is cleared.
  DriverConfig granted;
  granted.channel_count = 128;
  granted.stagebox_interface = "enkel9";
  ASSERT_TRUE(save_driver_config(granted, config));
  // The user now owns the file but not its folder. It can rewrite the contents, but it cannot
  // create a temporary file there or rename one over the original.
  ASSERT_EQ(::chown(config.c_str(), kUser, kUser), 0);
  struct stat before {};
  ASSERT_EQ(::stat(config.c_str(), &before), 0);

  test::ChildSetup setup;
  // The system root leads the panel to the configuration in this tree, and HOME is a folder the
  // user may write. XDG_CONFIG_HOME is dropped below so that it cannot point elsewhere.
  setup.extra_env = {"KEL_SYSTEM_ROOT=" + root, "HOME=" + base + "/home"};
  setup.dropped_env = {"KEL_SYSTEM_ROOT", "HOME", "XDG_CONFIG_HOME"};
  setup.stdin_from_null = true;
  // Clearing the supplementary groups matters as much as changing the ids, since root's groups
  // would otherwise stay with the process.
  test::ChildProcess panel({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", base + "/app/KelvaneDriverPanel"},
                           base + "/panel.out", base + "/panel.err", setup);
  ASSERT_TRUE(panel.started());
  // The panel prints the port it listens on; 0 here means that none was found in its output.
  const uint16_t port = test::printed_panel_port(base + "/panel.out");
  ASSERT_NE(port, 0) << test::read_file(base + "/panel.err");
  const std::string host = "localhost:" + std::to_string(port);
  // An empty name clears the chosen interface. The parameters travel in the query, hence the empty
  // body.
  const test::ParsedReply reply = test::http_exchange(
      port, "POST /api/panel/set_interface?name= HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\":true}");
  panel.terminate();
  panel.wait(10s);

  struct stat after {};
  ASSERT_EQ(::stat(config.c_str(), &after), 0);
  // A file written elsewhere and renamed into place would have a different inode number.
  EXPECT_EQ(after.st_ino, before.st_ino);  // rewritten in place, not replaced
  EXPECT_EQ(after.st_uid, kUser);
  const DriverConfig read_back = load_driver_config(config);  // the plug-in's reader
  EXPECT_EQ(read_back.channel_count, 128);
  EXPECT_EQ(read_back.stagebox_interface, "");
  // One entry in the folder means that the save left no temporary or backup file beside the
  // configuration.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kel::driver
