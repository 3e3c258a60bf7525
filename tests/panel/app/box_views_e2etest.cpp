// The permissions report and the reboot route on a two-host rig: kel-box-emu runs in the peer
// namespace (10.77.0.2) behind a veth pair whose near end is named like an Ethernet adapter
// (enkel0, 10.77.0.1/24), and the panel's registry hears its announcements.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/config/driver_config.h"
#include "panel/app/box_reboot_route.h"
#include "panel/app/box_registry.h"
#include "panel/app/panel_state_document.h"
#include "panel/app/permissions_report.h"
#include "observation/box_http_client.h"
#include "tests/support/child_process.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace kel::driver {
namespace {

using namespace std::chrono_literals;

constexpr const char* kViewsBox = "sb-views";
// Given to the emulator as its node id and expected back in id_hex of the registry's entry.
constexpr const char* kViewsBoxId = "0011223344556677";

// Reads the process-wide registry afresh on each call, so it can be handed to wait_for as it is.
bool box_listed() {
  for (const BeaconPeer& p : panel_box_snapshot())
    if (p.name == kViewsBox) return true;
  return false;
}

// Looks at two fixed paths and not at PATH. nft() below chooses between the same two, so a test
// asks this first and skips if neither can be run.
bool have_nft() { return ::access("/usr/sbin/nft", X_OK) == 0 || ::access("/sbin/nft", X_OK) == 0; }

// Runs nft with the arguments; true when it exits 0.
bool nft(const std::vector<std::string>& args, const test::TempDir& dir) {
  std::vector<std::string> command = {::access("/usr/sbin/nft", X_OK) == 0 ? "/usr/sbin/nft" : "/sbin/nft"};
  command.insert(command.end(), args.begin(), args.end());
  test::ChildProcess p(command, dir.file("nft.out"), dir.file("nft.err"), test::ChildSetup{{}, {}, true});
  return p.wait(10s) == 0;
}

// Restarts the process-wide registry around each test, so boxes heard by an earlier test cannot
// satisfy a later one. The peer namespace is a member and so exists before SetUp starts the
// listener on it.
class TwoHostViews : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_test_namespace()) GTEST_SKIP() << "only inside tests/netns-run";
    ASSERT_GT(peer_.holder(), 0);
    panel_api_shutdown();
    panel_api_warm_up();
  }
  void TearDown() override {
    // A test may have started several boxes or none; those it stopped and cleared itself are no
    // longer in the list.
    for (auto& box : boxes_) {
      box->terminate();
      box->wait(5s);
    }
    panel_api_shutdown();
  }
  void start_box(std::vector<std::string> extra) {
    std::vector<std::string> args = {KEL_BUILD_DIR "/tools/kel-box-emu", "--name", kViewsBox, "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The output files are numbered by the current length of boxes_, so the first box writes
    // box0.err. After a clear() the count begins at 0 again.
    const std::string n = std::to_string(boxes_.size());
    boxes_.push_back(std::make_unique<test::ChildProcess>(test::in_namespace(peer_.holder(), args),
                                                          dir_.file("box" + n + ".out"), dir_.file("box" + n + ".err")));
    ASSERT_TRUE(boxes_.back()->started());
  }

  test::PeerNamespace peer_{"enkel0"};
  test::TempDir dir_;
  std::vector<std::unique_ptr<test::ChildProcess>> boxes_;
};

// Cuts one value out of the report: from "local_network":"granted" it returns granted. If the key
// is missing it returns the whole report, so the failed comparison prints what was there.
std::string local_network(const std::string& report) {
  const std::string key = "\"local_network\":\"";
  const size_t at = report.find(key);
  // The value starts right after the key, whose text includes the opening quote, and its length
  // runs up to the next quote.
  return at == std::string::npos ? report : report.substr(at + key.size(), report.find('"', at + key.size()) - at - key.size());
}

TEST_F(TwoHostViews, TriggerGoesOutOnTheChosenInterfaceAndAHeardBoxNeedsNone) {
  DriverConfig config;
  config.stagebox_interface = "enkel0";
  // The report call is not handed an interface, so the choice is saved to the system configuration
  // beforehand.
  ASSERT_TRUE(save_driver_config(config, system_driver_config_path()));
  int triggers = 0;
  PermissionSources s;
  // Counts the call and then runs the real trigger, so the answer still comes from the network.
  s.trigger = [&](const std::string& interface) {
    ++triggers;
    return local_network_trigger(interface);
  };
  EXPECT_EQ(local_network(panel_permissions_json(nullptr, nullptr, {}, s)), "granted");
  EXPECT_EQ(triggers, 1);
  start_box({});
  ASSERT_TRUE(test::wait_for(box_listed, 10s, 50ms)) << test::read_file(dir_.file("box0.err"));
  EXPECT_EQ(local_network(panel_permissions_json(nullptr, nullptr, {}, s)), "granted");
  // The count stays at 1: a box already heard is proof enough of access, and no second trigger is
  // sent.
  EXPECT_EQ(triggers, 1);
}

TEST_F(TwoHostViews, TriggerDroppedByTheFirewallReadsDenied) {
  if (!have_nft()) GTEST_SKIP() << "nft is not installed (Debian package nftables): the refusal cannot be staged";
  DriverConfig config;
  config.stagebox_interface = "enkel0";
  ASSERT_TRUE(save_driver_config(config, system_driver_config_path()));
  // The table must exist before its chain, and the chain before its rule. Rules belong to the
  // network namespace, so the host's own firewall is not touched.
  ASSERT_TRUE(nft({"add", "table", "inet", "kelperm"}, dir_)) << test::read_file(dir_.file("nft.err"));
  // The chain names no policy and therefore accepts by default, which leaves other traffic alone.
  ASSERT_TRUE(nft({"add", "chain", "inet", "kelperm", "out", "{ type filter hook output priority 0 ; }"}, dir_))
      << test::read_file(dir_.file("nft.err"));
  // On Linux a packet dropped in the output hook makes the sender's own call fail with EPERM, so
  // the refusal shows at once and not as a missing answer.
  ASSERT_TRUE(nft({"add", "rule", "inet", "kelperm", "out", "udp", "dport", "6163", "drop"}, dir_))
      << test::read_file(dir_.file("nft.err"));
  EXPECT_EQ(local_network(panel_permissions_json(nullptr, nullptr, {}, {})), "denied");
  // Deleting the table takes the chain and the rule with it. The next report reads granted again,
  // so an earlier denial is not held on to.
  EXPECT_TRUE(nft({"delete", "table", "inet", "kelperm"}, dir_));
  EXPECT_EQ(local_network(panel_permissions_json(nullptr, nullptr, {}, {})), "granted");
}

TEST_F(TwoHostViews, RebootWithAWrongTokenIsRefusedByTheBoxAndASilentBoxIsOffline) {
  start_box({"--node-id", kViewsBoxId});
  MiniServerConfig config;
  // A fixed address replaces the name lookup, so this test does not wait for the box to be heard.
  config.resolve_node = [](const std::string&) { return std::optional<std::string>("10.77.0.2"); };
  config.reboot_token = [](const std::string&) { return std::optional<std::string>("ffffffffffffffff"); };
  PanelReply r;
  // Failures such as an offline box also come with status 200, so the loop passes over them while
  // the box is starting and ends at the first other status.
  ASSERT_TRUE(test::wait_for(
      [&] {
        r = panel_reboot_box({{"node", kViewsBox}}, config);
        return r.status != 200;
      },
      10s, 100ms));
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"bad_token\"}");
  boxes_.back()->terminate();
  boxes_.back()->wait(5s);
  // Emptying the list keeps TearDown from stopping the same process a second time.
  boxes_.clear();

  // This second box accepts the reboot request but does not answer it.
  start_box({"--http-fault", "/api/v1/reboot=silent"});
  config.reboot_token = nullptr;
  // A health reply shows that the HTTP side is up, so the offline result below comes from the
  // silence and not from a box still starting.
  ASSERT_TRUE(test::wait_for(
      [] { return http_request("GET", "10.77.0.2", 5106, "/api/v1/health", 200, "", 4096).has_value(); }, 10s, 50ms));
  const auto began = std::chrono::steady_clock::now();
  r = panel_reboot_box({{"node", kViewsBox}}, config);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"box_offline\",\"detail\":\"10.77.0.2\"}");
  // The lower bound shows that the route waited nearly two seconds for an answer before it gave
  // the box up.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1900ms);
}

TEST_F(TwoHostViews, StateDocumentFallsBackToTheAnnouncedChannelsOfAnOfflineBox) {
  // With telemetry answering 404 the box counts as offline although it is heard, so the 8 inputs
  // and 6 outputs can only come from its announcement.
  start_box({"--announce-channels", "--inputs", "8", "--outputs", "6", "--node-id", kViewsBoxId, "--http-fault",
             "/api/v1/telemetry=404"});
  ASSERT_TRUE(test::wait_for(box_listed, 10s, 50ms)) << test::read_file(dir_.file("box0.err"));
  const std::string doc = panel_state_json();
  for (const char* part : {"\"discovery\":true", "\"node_id\":\"sb-views\",\"ip\":\"10.77.0.2\",\"port\":\"enkel0\"",
                           "\"online\":false,\"no_local_address\":false", "\"version_verdict\":\"unknown\"",
                           "\"channels_in\":8,\"channels_out\":6", "\"interfaces\":[{\"name\":\"enkel0\",\"ip\":\"10.77.0.1\"}]"})
    EXPECT_NE(doc.find(part), std::string::npos) << part << " in " << doc;
}

// The same fixture under a second suite name, so that a test filter can pick or leave out the slow
// test.
class TwoHostViewsSlow : public TwoHostViews {};

TEST_F(TwoHostViewsSlow, RebootedBoxLeavesTheListAndReturns) {
  // Eight seconds is longer than the six for which the registry keeps a silent box. Last heard at
  // 0 s, the box drops out just after 6 s and can return from about 8 s, which leaves some two
  // seconds in which the list lacks it.
  start_box({"--node-id", kViewsBoxId, "--reboot-s", "8"});
  ASSERT_TRUE(test::wait_for(box_listed, 10s, 50ms)) << test::read_file(dir_.file("box0.err"));
  ASSERT_EQ(panel_box_snapshot().front().id_hex, kViewsBoxId);
  // The empty configuration supplies neither a name lookup nor a token function, unlike the
  // wrong-token test, so the route works from its built-in sources.
  const PanelReply r = panel_reboot_box({{"node", kViewsBox}}, MiniServerConfig{});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true,\"rebooting\":true}");
  EXPECT_TRUE(test::wait_for([] { return !box_listed(); }, 10s, 100ms));
  EXPECT_TRUE(test::wait_for(box_listed, 15s, 100ms)) << test::read_file(dir_.file("box0.err"));
}

}  // namespace
}  // namespace kel::driver
