/*
 * Drives the panel's mode, depth and rate routes against a made-up box and checks both the JSON
 * reply and the datagram that would go out. A route finds the box by node name, probes it, applies
 * its rules on ownership and rates, and only then sends. The rig replaces the box list, the probe,
 * the local addresses and the sender, and records what was sent, so no network is touched. The
 * last test swaps these for hooks in the server configuration.
 */
#include "panel/app/box_control_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel::driver {
namespace {

using Query = std::map<std::string, std::string>;

// One recorded send, kept so that a test can check address and content afterwards.
struct Sent {
  std::string ip;
  ControlDatagram datagram;
};

// One discovered box "sb-a" at 10.77.0.2; this host is 10.77.0.1.
struct ControlRig {
  // What the box reports when probed. Tests change it before calling a route; the constructor's
  // values describe an online box owned by this host.
  BoxTelemetry telemetry;
  std::vector<Sent> sent;
  int probes = 0;
  bool send_ok = true;

  ControlRig() {
    telemetry.online = true;
    telemetry.return_owner_ip = "10.77.0.1";
  }

  // Built anew for each call. The lambdas hold a pointer to the rig, so the result must not
  // outlive it.
  BoxControlSources sources() {
    BoxControlSources s;
    s.boxes = [] {
      BeaconPeer p;
      p.name = "sb-a";
      p.kind = 4;
      p.ip = "10.77.0.2";
      return std::vector<BeaconPeer>{p};
    };
    s.probe = [this](const BeaconPeer& p) {
      ++probes;
      EXPECT_EQ(p.ip, "10.77.0.2");
      // Copied, so that filling in the peer does not alter the rig's own telemetry.
      BoxTelemetry t = telemetry;
      t.peer = p;
      return t;
    };
    s.local_addresses = [] { return std::set<std::string>{"10.77.0.1", "127.0.0.1"}; };
    s.send = [this](const std::string& ip, const ControlDatagram& d, std::string* detail) {
      // Recorded before the outcome is decided, so a failed send still appears in the list.
      sent.push_back({ip, d});
      if (!send_ok) *detail = "sendto";
      return send_ok;
    };
    return s;
  }

  std::string mode(const Query& q) { return panel_set_mode(q, sources()); }
  std::string depth(const Query& q) { return panel_reset_depth(q, sources()); }
  // The default configuration has no hooks, so the rate route then works from the rig's sources.
  std::string rate(const Query& q, const MiniServerConfig& config = {}) { return panel_set_rate(q, config, sources()); }
};

// Inserts the detail as it is. A caller whose text needs JSON escaping must pass it already
// escaped, as the node with a quote does below.
std::string control_error(const char* code, const std::string& detail) {
  return std::string("{\"ok\":false,\"error\":\"") + code + "\",\"detail\":\"" + detail + "\"}";
}
const std::string kOk = "{\"ok\":true}";

TEST(BoxControlRoutes, ModeAndDepthSendTheirDatagrams) {
  ControlRig rig;
  EXPECT_EQ(rig.mode({{"node", "sb-a"}, {"mode", "low"}}), kOk);
  EXPECT_EQ(rig.mode({{"node", "sb-a"}, {"mode", "reserve"}}), kOk);
  EXPECT_EQ(rig.depth({{"node", "sb-a"}}), kOk);
  ASSERT_EQ(rig.sent.size(), 3u);
  // Mode goes out as type 15 with value 1 for low and 0 for reserve; the depth reset is type 16
  // with value 0.
  const uint16_t types[] = {15, 15, 16};
  const uint64_t values[] = {1, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rig.sent[i].ip, "10.77.0.2");
    EXPECT_EQ(rig.sent[i].datagram.magic, kControlMagic);
    EXPECT_EQ(rig.sent[i].datagram.type, types[i]);
    EXPECT_EQ(rig.sent[i].datagram.arg, 0);
    EXPECT_EQ(rig.sent[i].datagram.value, values[i]);
  }
}

TEST(BoxControlRoutes, BadParametersAreRefusedBeforeAnyProbe) {
  ControlRig rig;
  // The mode must match in exact lower case, and both parameters are required. The refused text is
  // not echoed here, unlike in the rate route.
  const Query bad_modes[] = {{{"node", "sb-a"}, {"mode", "LOW"}}, {{"node", "sb-a"}, {"mode", "Low"}},
                             {{"node", "sb-a"}, {"mode", "reserved"}}, {{"node", "sb-a"}}, {{"mode", "low"}}};
  for (const Query& q : bad_modes) EXPECT_EQ(rig.mode(q), control_error("bad_value", ""));
  EXPECT_EQ(rig.depth({}), control_error("bad_value", ""));
  EXPECT_EQ(rig.probes, 0);
  EXPECT_TRUE(rig.sent.empty());
}

TEST(BoxControlRoutes, OwnerRuleOfModeAndDepth) {
  struct Case {
    bool online;
    const char* owner;
    std::string node;
    std::string reply;
  };
  // The detail depends on the error: the foreign owner's address, the box's address when offline,
  // or the node name when unknown.
  const Case cases[] = {
      {true, "10.77.0.1", "sb-a", kOk},
      {true, "", "sb-a", control_error("no_owner", "")},
      {true, "10.77.0.9", "sb-a", control_error("not_owner", "10.77.0.9")},
      {false, "10.77.0.1", "sb-a", control_error("box_offline", "10.77.0.2")},
      {true, "10.77.0.1", "sb-gone", control_error("unknown_box", "sb-gone")},
      {true, "10.77.0.1", "sb-\"x", control_error("unknown_box", "sb-\\\"x")},
  };
  for (const Case& c : cases) {
    ControlRig rig;
    rig.telemetry.online = c.online;
    rig.telemetry.return_owner_ip = c.owner;
    EXPECT_EQ(rig.mode({{"node", c.node}, {"mode", "low"}}), c.reply) << c.owner;
    EXPECT_EQ(rig.depth({{"node", c.node}}), c.reply) << c.owner;
    // Mode and depth each send once when accepted, hence two; a refusal must send nothing.
    EXPECT_EQ(rig.sent.size(), c.reply == kOk ? 2u : 0u);
  }
}

TEST(BoxControlRoutes, RateTextTable) {
  struct Case {
    const char* rate;
    std::string reply;
    uint64_t value;  // what went out; 0: nothing
  };
  // Only digits are accepted, with leading zeros allowed in any number tried here. Twenty nines
  // exceed the largest 64-bit value, 18446744073709551615, and must be refused rather than wrapped
  // into some other rate.
  const Case cases[] = {
      {"48000", kOk, 48000},
      {"048000", kOk, 48000},
      {"192000", kOk, 192000},
      {"4800", control_error("bad_value", "4800"), 0},
      {"48000.0", control_error("bad_value", "48000.0"), 0},
      {"+48000", control_error("bad_value", "+48000"), 0},
      {"12345678", control_error("bad_value", "12345678"), 0},
      {"000000000000000044100", kOk, 44100},
      {"99999999999999999999", control_error("bad_value", "99999999999999999999"), 0},
      {" 48000", control_error("bad_value", " 48000"), 0},
      {"", control_error("bad_value", ""), 0},
  };
  for (const Case& c : cases) {
    ControlRig rig;
    EXPECT_EQ(rig.rate({{"node", "sb-a"}, {"rate", c.rate}}), c.reply) << c.rate;
    if (c.value == 0) {
      EXPECT_TRUE(rig.sent.empty()) << c.rate;
    } else {
      ASSERT_EQ(rig.sent.size(), 1u) << c.rate;
      EXPECT_EQ(rig.sent[0].datagram.type, 7);
      EXPECT_EQ(rig.sent[0].datagram.value, c.value);
    }
  }
  ControlRig rig;
  EXPECT_EQ(rig.rate({{"node", "sb-a"}}), control_error("bad_value", ""));
  EXPECT_EQ(rig.rate({{"rate", "48000"}}), control_error("bad_value", ""));
}

TEST(BoxControlRoutes, RateMaskAndOwnerRule) {
  struct Case {
    uint64_t mask;
    const char* owner;
    const char* rate;
    std::string reply;
  };
  // Mask 0b1010 has bits 1 and 3 set, for 48000 and 96000, so 44100 is refused. A mask of 0 sets
  // no limit, as 176400 shows. A box without an owner accepts a rate, while mode and depth answer
  // no_owner.
  const Case cases[] = {
      {0b1010, "10.77.0.1", "48000", kOk},
      {0b1010, "10.77.0.1", "96000", kOk},
      {0b1010, "10.77.0.1", "44100", control_error("unsupported_rate", "44100")},
      {0, "10.77.0.1", "176400", kOk},
      {0b1010, "", "48000", kOk},  // no host's audio on it: sent
      {0b1010, "10.77.0.9", "48000", control_error("not_owner", "10.77.0.9")},
  };
  for (const Case& c : cases) {
    ControlRig rig;
    rig.telemetry.supported_rate_mask = c.mask;
    rig.telemetry.return_owner_ip = c.owner;
    EXPECT_EQ(rig.rate({{"node", "sb-a"}, {"rate", c.rate}}), c.reply) << c.rate << c.owner;
  }
  ControlRig offline;
  offline.telemetry.online = false;
  EXPECT_EQ(offline.rate({{"node", "sb-a"}, {"rate", "48000"}}), control_error("box_offline", "10.77.0.2"));
  ControlRig failing;
  // The sender's own detail text has to reach the reply of both routes.
  failing.send_ok = false;
  EXPECT_EQ(failing.rate({{"node", "sb-a"}, {"rate", "48000"}}), control_error("send_failed", "sendto"));
  EXPECT_EQ(failing.depth({{"node", "sb-a"}}), control_error("send_failed", "sendto"));
}

TEST(BoxControlRoutes, RateHonoursTheConfigurationHooks) {
  ControlRig rig;
  MiniServerConfig config;
  std::vector<std::string> asked;
  // With this hook set, the box list is not consulted: "sb-a" is in the rig's list but comes back
  // as unknown_box below. An empty address counts as unknown too.
  config.resolve_node = [](const std::string& node) -> std::optional<std::string> {
    if (node == "hooked") return std::string("192.0.2.7");
    if (node == "empty") return std::string();
    return std::nullopt;
  };
  config.box_get = [&](const std::string& ip, uint16_t port, const std::string& path, int timeout) -> std::optional<HttpReply> {
    asked.push_back(ip + ":" + std::to_string(port) + path + "@" + std::to_string(timeout));
    // Mask 2 has only bit 1 set, so 48000 passes and 96000 is refused. The empty owner lets the
    // rate through.
    return HttpReply{200, R"({"return_owner_ip":"","supported_rate_mask":2})"};
  };
  std::vector<Sent> hooked_sends;
  bool hook_ok = true;
  config.send_control = [&](const std::string& ip, const ControlDatagram& d) {
    hooked_sends.push_back({ip, d});
    return hook_ok;
  };
  EXPECT_EQ(rig.rate({{"node", "hooked"}, {"rate", "48000"}}, config), kOk);
  EXPECT_EQ(asked, (std::vector<std::string>{"192.0.2.7:5106/api/v1/telemetry@400"}));
  ASSERT_EQ(hooked_sends.size(), 1u);
  EXPECT_EQ(hooked_sends[0].ip, "192.0.2.7");
  EXPECT_EQ(hooked_sends[0].datagram.value, 48000u);
  EXPECT_EQ(rig.rate({{"node", "hooked"}, {"rate", "96000"}}, config), control_error("unsupported_rate", "96000"));
  // The hook holds this variable by reference, so the change takes effect at once. It has no
  // detail parameter, so the "sendto" in the reply is supplied by the route.
  hook_ok = false;
  EXPECT_EQ(rig.rate({{"node", "hooked"}, {"rate", "48000"}}, config), control_error("send_failed", "sendto"));
  EXPECT_EQ(rig.rate({{"node", "sb-a"}, {"rate", "48000"}}, config), control_error("unknown_box", "sb-a"));
  EXPECT_EQ(rig.rate({{"node", "empty"}, {"rate", "48000"}}, config), control_error("unknown_box", "empty"));
  // Any body that comes with status 503 is no use: the box counts as offline.
  config.box_get = [](const std::string&, uint16_t, const std::string&, int) -> std::optional<HttpReply> {
    return HttpReply{503, "{}"};
  };
  EXPECT_EQ(rig.rate({{"node", "hooked"}, {"rate", "48000"}}, config), control_error("box_offline", "192.0.2.7"));
  // Shows that the hooks fully replaced the rig's probe and sender through all the calls above.
  EXPECT_EQ(rig.probes, 0);
  EXPECT_TRUE(rig.sent.empty());
}

}  // namespace
}  // namespace kel::driver
