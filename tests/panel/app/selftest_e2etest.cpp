// The self-test over the panel's HTTP server on a two-host rig: two kel-box-emu in the peer
// namespace, each bound to and sending from an address of its own (10.77.0.2 and 10.77.0.3), found
// by the panel's discovery and probed over the veth pair.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/net/up_interface_list.h"
#include "common/build/build_stamp.h"
#include "panel/app/box_registry.h"
#include "panel/app/mini_server_win.h"
#include "panel/diagnostics/selftest_preflight.h"
#include "panel/diagnostics/selftest_runner.h"
#include "observation/box_http_client.h"
#include "observation/telemetry_snapshot_reader.h"
#include "tests/panel/app/panel_http_client.h"
#include "tests/support/child_process.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace kel::driver {
namespace {

using namespace std::chrono_literals;

const std::string kBoxEmu = std::string(KEL_BUILD_DIR) + "/tools/kel-box-emu";

// The box binds to and sends from the same address, so the address its beacons come from is the
// one its HTTP server answers on. The child's output goes to files named after the box, so two
// boxes in one dir need different names; start_boxes() prints these .err files by name when a box
// stays silent.
std::unique_ptr<test::ChildProcess> start_box(const test::PeerNamespace& peer, const test::TempDir& dir,
                                              const std::string& address, const std::string& name,
                                              const std::vector<std::string>& extra) {
  std::vector<std::string> args = {kBoxEmu, "--bind", address, "--send-from", address, "--name", name,
                                   "--build-stamp", kBuildStamp, "--quiet", "--realtime"};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<test::ChildProcess>(test::in_namespace(peer.holder(), args), dir.file(name + ".out"),
                                              dir.file(name + ".err"));
}

// Each test starts its boxes first, which also fills the discovery list, then the panel, then a
// run. dir_ is declared first and so destroyed last, after the processes that write their output
// into it.
class SelfTestRigSlow : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown() still runs, so TearDown() has to cope
  // with no boxes and a null server_.
  void SetUp() override {
    ASSERT_TRUE(test::in_test_namespace()) << "only inside tests/netns-run";
    peer_ = std::make_unique<test::PeerNamespace>("enkel0");
    ASSERT_GT(peer_->holder(), 0);
    test::ChildProcess add(test::in_namespace(peer_->holder(), {"ip", "addr", "add", "10.77.0.3/24", "dev", "kel1"}),
                           dir_.file("ip.out"), dir_.file("ip.err"));
    // The address must be in place before sb-b starts, since a bind to an address the namespace
    // does not hold fails.
    ASSERT_EQ(add.wait(10s), 0) << test::read_file(dir_.file("ip.err"));
  }
  // The server goes before panel_api_shutdown(), so no request is being answered while discovery
  // is taken down. Discovery lives outside the fixture and is not cleared by destroying it.
  void TearDown() override {
    boxes_.clear();
    server_.reset();
    panel_api_shutdown();
  }

  // Only the second box gets the faults, so boxes_[0] is the healthy sb-a and boxes_[1] is sb-b,
  // an order the stopped-box test relies on. A failed ASSERT leaves this helper only; the calling
  // test carries on.
  void start_boxes(const std::vector<std::string>& faults_b) {
    boxes_.push_back(start_box(*peer_, dir_, "10.77.0.2", "sb-a", {}));
    boxes_.push_back(start_box(*peer_, dir_, "10.77.0.3", "sb-b", faults_b));
    for (const char* address : {"10.77.0.2", "10.77.0.3"}) {
      const bool up = test::wait_for(
          [address] {
            // A box that is not listening yet gives no reply, which counts as not up, so the poll
            // tries again until the 10 s are over.
            auto reply = http_request("GET", address, 5106, "/api/v1/health", 200, "", 65536);
            return reply && reply->status == 200;
          },
          10s, 50ms);
      ASSERT_TRUE(up) << address << test::read_file(dir_.file("sb-a.err")) << test::read_file(dir_.file("sb-b.err"));
    }
    // Discovery tells the two apart by the address each beacon comes from.
    panel_api_shutdown();
    panel_api_warm_up();
    std::string names;
    const bool heard = test::wait_for(
        [&names] {
          // Each poll starts from an empty string; names added to those of the last poll could
          // never match. The comparison is exact: sb-a must come before sb-b, and a peer that is
          // missing, extra or listed twice keeps the wait going.
          names.clear();
          for (const BeaconPeer& p : panel_box_snapshot()) names += p.name + "@" + p.ip + " ";
          return names == "sb-a@10.77.0.2 sb-b@10.77.0.3 ";
        },
        10s, 50ms);
    ASSERT_TRUE(heard) << names << test::read_file(dir_.file("sb-a.err")) << test::read_file(dir_.file("sb-b.err"));
  }

  // A panel server whose self-test is the default one but for the host stage's samples, which a
  // loaded machine would make noisy (the stage itself is pinned by its own tests).
  void start_panel() {
    selftest::SelfTestConfig config;
    // A callable rather than a fixed list, so the discovered boxes and the interfaces are read
    // when the self-test asks for its targets.
    config.box_targets = [] { return selftest::default_box_targets(panel_box_snapshot(), net::list_up_ipv4_interfaces()); };
    // Both values lie far below the 100.0 us that selftest_routes_test.cpp shows is not counted as
    // a stall, so the host stage adds no finding to the verdicts below.
    config.host_audio_samples = [] { return std::vector<double>{5.0, 6.0}; };
    config.driver_log_path = dir_.file("driver.log");
    MiniServerConfig server;
    server.ui_root = dir_.path();
    server.selftest_runner = std::make_shared<selftest::SelfTestRunner>(std::move(config));
    server_ = std::make_unique<MiniServerWin>(std::move(server), 2000ms);
    ASSERT_TRUE(server_->start());
  }

  // The Host header carries the port the server really listens on, so the request looks like one
  // from the panel's own page. Only the body is kept, and a body that is not JSON becomes a
  // discarded value instead of an exception.
  nlohmann::json post(const std::string& path) {
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(server_->port()) +
                                "\r\nContent-Length: 0\r\n\r\n";
    return nlohmann::json::parse(test::http_exchange(server_->port(), request).body, nullptr, false);
  }

  // Starts a run and polls the status until it ends; the final status.
  nlohmann::json run_selftest() {
    EXPECT_EQ(post("/api/panel/selftest_start"), nlohmann::json::parse("{\"ok\":true}"));
    nlohmann::json status;
    // The result of the wait is not checked: after 30 s the last status seen is returned and the
    // caller's verdict checks decide. A failed run ends the wait too, so it does not sit out the
    // whole time.
    test::wait_for(
        [&] {
          status = post("/api/panel/selftest_status");
          // The type check comes first because looking up a key in a discarded value throws.
          return status.is_object() && (status["state"] == "done" || status["state"] == "failed");
        },
        30s, 100ms);
    return status;
  }

  test::TempDir dir_;
  std::unique_ptr<test::PeerNamespace> peer_;
  std::vector<std::unique_ptr<test::ChildProcess>> boxes_;
  std::unique_ptr<MiniServerWin> server_;
};

TEST_F(SelfTestRigSlow, CleanRunOverTwoBoxes) {
  start_boxes({});
  start_panel();
  const nlohmann::json s = run_selftest();
  EXPECT_EQ(s["verdict"]["code"], "clean") << s.dump();
  EXPECT_EQ(s["verdict"]["findings"], nlohmann::json::array()) << s.dump();
}

// sb-b loses probes while sb-a stays healthy, so exactly one finding is expected. A second one
// would mean that the good box was blamed as well or that one fault was reported twice.
TEST_F(SelfTestRigSlow, LossOnOneBoxIsANetworkFault) {
  start_boxes({"--probe-fault", "loss"});
  start_panel();
  const nlohmann::json s = run_selftest();
  EXPECT_EQ(s["verdict"]["code"], "network_burst_loss_or_jitter") << s.dump();
  EXPECT_EQ(s["verdict"]["findings"].size(), 1u) << s.dump();
}

TEST_F(SelfTestRigSlow, FlippedSampleIsABitError) {
  start_boxes({"--probe-fault", "flip"});
  start_panel();
  const nlohmann::json s = run_selftest();
  EXPECT_EQ(s["verdict"]["code"], "prbs_bit_error") << s.dump();
  // The test does not fix how many samples are flipped, so it asks for more than zero errors and
  // not for a number.
  EXPECT_GT(s["verdict"]["prbs_errors"].get<uint64_t>(), 0u) << s.dump();
}

TEST_F(SelfTestRigSlow, AStoppedBoxKeepsTheRunFromPassing) {
  start_boxes({});
  // Discovery still lists the box it heard moments ago; it no longer answers.
  boxes_[1]->terminate();
  // terminate() only asks the box to end. Waiting for its exit makes sure it is gone before the
  // run begins, and code 0 shows that it shut down in order.
  ASSERT_EQ(boxes_[1]->wait(5s), 0);
  start_panel();
  const nlohmann::json s = run_selftest();
  EXPECT_EQ(s["verdict"]["code"], "stagebox_unreachable") << s.dump();
}

// No boxes are started, because the refusal has to come before any box is needed.
TEST_F(SelfTestRigSlow, StartWhileTheHostStreamsIsRefusedAsDaw) {
  test::ScopedEnv shm("KEL_DRIVER_SHM_PATH", dir_.file("telemetry.shm").c_str());
  test::ChildSetup setup;
  // The panel in this process and the driver in the child must use the same telemetry file.
  // ScopedEnv sets the path for the panel, and this entry sets it for the child.
  setup.extra_env = {"KEL_DRIVER_SHM_PATH=" + dir_.file("telemetry.shm"), "KEL_DRIVER_LOG_FILE=" + dir_.file("driver.log"),
                     "KEL_HAL_CLIENTS_SOCKET=" + dir_.file("hal.sock")};
  setup.dropped_env = {"KEL_PLUGIN_PATH", "KEL_DRIVER_SHM_PATH", "KEL_DRIVER_LOG_FILE", "KEL_HAL_CLIENTS_SOCKET"};
  setup.stdin_from_null = true;
  test::ChildProcess host({std::string(KEL_BUILD_DIR) + "/tools/kel-hal-host", "--plugin",
                           std::string(KEL_BUILD_DIR) + "/driver/KelvaneAudio.so", "--buffer", "64", "--duration", "60",
                           "--quiet", "--no-realtime"},
                          dir_.file("host.out"), dir_.file("host.err"), setup);
  // This only shows that the process was launched; its audio IO may start later, hence the wait
  // below.
  ASSERT_TRUE(host.started());
  start_panel();
  // Written out rather than sent through post(), which drops the status code that this test has to
  // check.
  const std::string request = "POST /api/panel/selftest_start HTTP/1.1\r\nHost: localhost:" +
                              std::to_string(server_->port()) + "\r\nContent-Length: 0\r\n\r\n";
  // Once the driver's page says its IO runs, a start is refused and nothing runs.
  ASSERT_TRUE(test::wait_for(
      [&] {
        TelemetrySnapshot snapshot{};
        return read_telemetry_snapshot(dir_.file("telemetry.shm"), snapshot) && snapshot.io_active != 0;
      },
      15s, 100ms))
      << test::read_file(dir_.file("host.err"));
  const test::ParsedReply reply = test::http_exchange(server_->port(), request);
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"audio_active\",\"detail\":\"DAW\"}");
  EXPECT_EQ(post("/api/panel/selftest_status")["state"], "idle");
  host.terminate();
  EXPECT_EQ(host.wait(10s), 0) << test::read_file(dir_.file("host.err"));
}

}  // namespace
}  // namespace kel::driver
