// Control (KERC) and channel-name (KERN) datagrams steer the bridge only when they come from its
// mixer server: the same records from a second emulator at another address change nothing.
#include <gtest/gtest.h>

#include "tests/tools/kel_bridge_rig.h"

namespace kel::bridgetest {
namespace {

TEST(BridgeControlEndToEnd, ServerRecordsApplyAndTheSameFromAThirdAddressAreIgnored) {
  BridgeRig rig;
  if (!rig.ready()) GTEST_SKIP() << "needs tests/netns-run with a peer namespace";
  ASSERT_TRUE(rig.in_peer({"ip", "addr", "add", "10.77.0.3/24", "dev", "kel1"}));
  // The server: send window channels 1..8 under tag 7, and a name for input 1.
  rig.start_mixer("server", kServerAddress,
                  {"--window", "0.3:64:0:1:8:7", "--channel-name", "0.3:1:in:Server One"});
  // The intruder, later: another window and tag, names for inputs 1 and 2 and output 1.
  rig.start_mixer("intruder", "10.77.0.3",
                  {"--bridge", kBridgeEndpoint, "--window", "0.8:64:0:17:24:99", "--channel-name",
                   "0.8:1:in:Foreign", "--channel-name", "0.8:2:in:Intruder", "--channel-name", "0.8:1:out:Stranger"});
  rig.start_host({"--duration", "2", "--describe-at-end"});
  const HostRun host = rig.finish_host();
  rig.stop_mixer("server");
  rig.stop_mixer("intruder");
  const nlohmann::json server = rig.finish_mixer("server");
  const nlohmann::json intruder = rig.finish_mixer("intruder");
  ASSERT_EQ(host.exit_code, 0) << host.err;

  // Both sent what they were told to.
  EXPECT_EQ(server["sent"]["controls"], 1);
  EXPECT_EQ(server["sent"]["names"], 1);
  EXPECT_EQ(intruder["sent"]["controls"], 1);
  EXPECT_EQ(intruder["sent"]["names"], 3);
  EXPECT_EQ(intruder["sent"]["record_failures"], 0);

  // The window in force is the server's, as the bridge's last status (its goodbye) says.
  const nlohmann::json& s = server["bridge_status"];
  EXPECT_EQ(s["goodbyes"], 1);
  EXPECT_EQ(s["server_tag"], 7);
  EXPECT_EQ(s["window_first"], 0);
  EXPECT_EQ(s["window_last"], 7);
  // The intruder heard nothing from the bridge.
  EXPECT_EQ(intruder["received"]["datagrams"], 0);

  // The main device's channel names, read through the property interface after IO.
  const nlohmann::json& d = host.report["final_device"];
  ASSERT_TRUE(d.is_object()) << host.report.dump().substr(0, 2000);
  EXPECT_EQ(d["id"], 2);
  ASSERT_GE(d["input_names"].size(), 2u);
  EXPECT_EQ(d["input_names"][0], "Server One");
  EXPECT_EQ(d["input_names"][1], "In 2");
  ASSERT_GE(d["output_names"].size(), 1u);
  EXPECT_EQ(d["output_names"][0], "Out 1");
}

}  // namespace
}  // namespace kel::bridgetest
