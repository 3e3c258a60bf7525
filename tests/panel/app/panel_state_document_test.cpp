/*
 * Builds the panel's state document from fixed inputs and compares the JSON text. A StateRig holds
 * the boxes, their telemetry replies, the configuration and the interfaces; its json() wires them
 * into PanelStateSources and renders once. A test fills the rig, calls json() and either compares
 * the full text or cuts out single values with box_member(). Clock, addresses and interface names
 * are fakes, so the ages and the ownership and selection flags come out the same on each run.
 */
#include "panel/app/panel_state_document.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/build/build_stamp.h"
#include "common/build/build_stamps.h"

namespace kel::driver {
namespace {

// Fifty seconds in nanoseconds: the rig's clock stands still here, and state_peer() counts ages
// back from it.
constexpr int64_t kNow = 50'000'000'000;

// The result stays in network byte order, as inet_pton writes it, for both addresses and masks.
uint32_t be_address(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// ins and outs are the channel counts the box announces; the document falls back on them when the
// telemetry carries none. The ifindex of 3 is the one index the rig's interface_name turns into
// "enkel0".
BeaconPeer state_peer(const std::string& name, const std::string& ip, int64_t age_ns = 1'500'000, uint16_t ins = 0,
                uint16_t outs = 0) {
  BeaconPeer p;
  p.name = name;
  p.kind = 4;
  p.ip = ip;
  p.last_seen = kNow - age_ns;
  p.ext_a = ins;
  p.ext_b = outs;
  p.ifindex = 3;
  return p;
}

// Fixed inputs: one wired adapter, this host at 10.77.0.1/24, the configured box "sb-b".
// The panel build the documents are made by.
constexpr const char* kPanelBuildStamp = "0.9.0-beta.14+2026.11.26-f2470c0a1";

// The sources read these fields through this when json() runs, so a test may change any of them up
// to that call.
struct StateRig {
  std::vector<BeaconPeer> boxes;
  std::map<std::string, BoxTelemetry> replies;  // by node name; absent: offline
  DriverConfig config;
  bool listening = true;
  std::string panel_stamp = kPanelBuildStamp;
  std::vector<net::Ipv4InterfaceAddress> interfaces{{be_address("10.77.0.1"), be_address("255.255.255.0"), 3}};

  StateRig() {
    config.stagebox_interface = "enkel0";
    config.stagebox_node = "sb-b";
  }

  std::string json() {
    PanelStateSources s;
    s.config = [this] { return config; };
    s.wired_adapters = [] { return std::vector<WiredAdapter>{{"enkel0", "10.77.0.1"}, {"en7", "169.254.3.4"}}; };
    s.local_addresses = [] { return std::set<std::string>{"10.77.0.1", "127.0.0.1"}; };
    s.up_interfaces = [this] { return interfaces; };
    s.start_discovery = [this] { return listening; };
    s.boxes = [this] { return boxes; };
    // A name without an entry in replies yields default telemetry, which reads as offline. The
    // peer is set after the reply is copied in, because the copy would otherwise overwrite it with
    // the reply's empty one. The map is only read here, so probes may overlap.
    s.probe = [this](const BeaconPeer& p) {
      BoxTelemetry t;
      const auto it = replies.find(p.name);
      if (it != replies.end()) t = it->second;
      t.peer = p;
      return t;
    };
    s.now_ns = [] { return kNow; };
    // Any index other than 3 has no name.
    s.interface_name = [](uint32_t index) { return index == 3 ? std::string("enkel0") : std::string(); };
    s.panel_build_stamp = panel_stamp;
    return panel_state_json(s);
  }
};

// Starts from default telemetry and sets three fields, so everything else in the document shows
// its default unless a test fills it in.
BoxTelemetry online_box(const std::string& stamp, const std::string& owner = "") {
  BoxTelemetry t;
  t.online = true;
  t.build_stamp = stamp;
  t.return_owner_ip = owner;
  return t;
}

// The text of one member of the n-th box: from its key up to the next comma or closing brace.
std::string box_member(const std::string& json, size_t n, const std::string& key) {
  // Each search starts one character past the last hit, so n = 0 stops at the first box and n = 2
  // at the third. Box n must exist and have the key, because the search would otherwise run on
  // into later text.
  size_t at = json.find("\"boxes\":[");
  for (size_t i = 0; i <= n; ++i) at = json.find("{\"node_id\"", at + 1);
  const size_t k = json.find("\"" + key + "\":", at);
  // The 3 covers the two quotes and the colon: for online the value starts 6 + 3 = 9 characters
  // after the opening quote. A string value keeps its quotes in the result, and one with a comma
  // inside, such as "hw:X,0", would be cut short there.
  const size_t start = k + key.size() + 3;
  return json.substr(start, json.find_first_of(",}", start) - start);
}

TEST(PanelStateDocument, MembersInOrderWithoutSpaces) {
  StateRig rig;
  // An age of 2,999,999 ns shows as age_ms 2: the division drops the rest and doesn't round to 3.
  rig.boxes = {state_peer("sb-a", "10.77.0.2", 2'999'999, 8, 6)};
  BoxTelemetry t = online_box(std::string(kPanelBuildStamp), "10.77.0.1");
  t.latency_mode = "low";
  t.sample_rate = 48000;
  t.supported_rate_mask = 10;
  t.recommended_buffer_frames = 32;
  t.audio_device = "hw:X,0";
  t.audio_card_name = "Card \"X\"";
  t.passport = CardPassport{"works", "known", "measured", "clean"};
  // The telemetry's 18 inputs win over the announced 8, while the outputs, left unset here, keep
  // the announced 6.
  t.alsa_channels_in = 18;
  rig.replies["sb-a"] = t;
  // Comparing the full text pins the order of the members and the absence of spaces, which lookups
  // of single members would miss. The box isn't selected because the configuration names sb-b.
  EXPECT_EQ(rig.json(),
            "{\"ok\":true,\"os\":\"Linux\",\"edition\":\"beta\",\"release\":\"0.9.0-beta.14\","
            "\"build_stamp\":\"0.9.0-beta.14+2026.11.26-f2470c0a1\",\"commit\":\"f2470c0a1\",\"discovery\":true,"
            "\"config\":{\"path\":\"" + system_driver_config_path() + "\",\"interface\":\"enkel0\",\"box\":\"sb-b\"},"
            "\"interfaces\":[{\"name\":\"enkel0\",\"ip\":\"10.77.0.1\"},{\"name\":\"en7\",\"ip\":\"169.254.3.4\"}],"
            "\"boxes\":[{\"node_id\":\"sb-a\",\"ip\":\"10.77.0.2\",\"port\":\"enkel0\",\"age_ms\":2,\"online\":true,"
            "\"no_local_address\":false,\"build_stamp\":\"0.9.0-beta.14+2026.11.26-f2470c0a1\",\"commit\":\"f2470c0a1\","
            "\"build_match\":true,\"release\":\"0.9.0-beta.14\",\"version_verdict\":\"match\",\"latency_mode\":\"low\","
            "\"sample_rate\":48000,\"supported_rate_mask\":10,\"recommended_buffer_frames\":32,"
            "\"audio_device\":\"hw:X,0\",\"audio_card_name\":\"Card \\\"X\\\"\",\"card_passport\":{\"summary\":\"works\","
            "\"profile\":\"known\",\"latency\":\"measured\",\"runtime\":\"clean\"},\"channels_in\":18,\"channels_out\":6,"
            "\"owner_ip\":\"10.77.0.1\",\"owner_is_me\":true,\"selected\":false}]}");
}

TEST(PanelStateDocument, BoxTextsWithQuotesAndControlCharactersStayOneJsonString) {
  StateRig rig;
  rig.boxes = {state_peer("sb-a", "10.77.0.2")};
  BoxTelemetry t = online_box("0.9 \"q\"\x01\b");
  t.audio_card_name = "tab\there";
  rig.replies["sb-a"] = t;
  const std::string json = rig.json();
  EXPECT_EQ(box_member(json, 0, "build_stamp"), "\"0.9 \\\"q\\\"\\u0001\\u0008\"");
  EXPECT_EQ(box_member(json, 0, "audio_card_name"), "\"tab\\there\"");
}

TEST(PanelStateDocument, ThePanelsOwnStampIsThisBuildsByDefault) {
  StateRig rig;
  // An empty panel stamp makes the document use kBuildStamp, so a box that reports the same
  // constant has to match it.
  rig.panel_stamp.clear();
  const std::string stamp = kBuildStamp;
  rig.boxes = {state_peer("sb-a", "10.77.0.2")};
  rig.replies["sb-a"] = online_box(stamp);
  const std::string json = rig.json();
  EXPECT_NE(json.find("\"release\":\"" + stamp.substr(0, stamp.find('+')) + "\",\"build_stamp\":\"" + stamp + "\","),
            std::string::npos)
      << json;
  EXPECT_EQ(box_member(json, 0, "build_match"), "true");
  EXPECT_EQ(box_member(json, 0, "version_verdict"), "\"match\"");
}

TEST(PanelStateDocument, NoBoxesAndNoListener) {
  StateRig rig;
  rig.listening = false;
  const std::string json = rig.json();
  EXPECT_NE(json.find("\"discovery\":false,"), std::string::npos);
  EXPECT_NE(json.find("\"boxes\":[]}"), std::string::npos);
}

TEST(PanelStateDocument, CommitReleaseAndVerdictOfBoxStamps) {
  struct Case {
    std::string stamp;
    const char* commit;
    const char* release;
    const char* verdict;
  };
  // A stamp is split at the plus sign into the release and the date with the commit. With equal
  // releases an earlier date gives box_older, and the same date with another commit gives
  // build_mismatch. A higher release gives driver_older even though its date, 2026.01.01, is
  // earlier than the panel's. Without a plus sign there is no release to compare.
  const Case cases[] = {
      {"0.9.0-beta.14+2026.11.26-f2470c0a1", "f2470c0a1", "0.9.0-beta.14", "match"},
      {"0.9.0-beta.14+2026.11.26-nogit", "nogit", "0.9.0-beta.14", "build_mismatch"},
      {"0.9.0-beta.14+2026.11.20-ABCDEF", "ABCDEF", "0.9.0-beta.14", "box_older"},
      {"0.9.0-beta.14+2026.11.26-g12", "", "0.9.0-beta.14", "build_mismatch"},
      {"0.9.0-beta.14", "", "", "box_not_release"},
      {"1.0.0+2026.01.01-", "", "1.0.0", "driver_older"},
      {"", "", "", "box_not_release"},
  };
  for (const Case& c : cases) {
    StateRig rig;
    rig.boxes = {state_peer("sb-a", "10.77.0.2")};
    rig.replies["sb-a"] = online_box(c.stamp);
    const std::string json = rig.json();
    EXPECT_EQ(box_member(json, 0, "commit"), "\"" + std::string(c.commit) + "\"") << c.stamp;
    EXPECT_EQ(box_member(json, 0, "release"), "\"" + std::string(c.release) + "\"") << c.stamp;
    EXPECT_EQ(box_member(json, 0, "version_verdict"), "\"" + std::string(c.verdict) + "\"") << c.stamp;
    // build_match compares the whole stamp, so a box of the same release and date with another
    // commit is still false.
    EXPECT_EQ(box_member(json, 0, "build_match"), c.stamp == std::string(kPanelBuildStamp) ? "true" : "false")
        << c.stamp;
  }
  EXPECT_EQ(build_stamp_commit("0.9.0-beta.14"), "");  // "beta.14" is not hexadecimal
  EXPECT_EQ(build_stamp_commit("x-NOGIT"), "");
}

// No reply is stored for this box, so the probe returns default telemetry. The verdict is then
// unknown, not box_not_release as for an online box with an empty stamp, and the buffer size reads
// 64.
TEST(PanelStateDocument, OfflineBoxReadsUnknownWithTheAnnouncedChannels) {
  StateRig rig;
  rig.boxes = {state_peer("sb-a", "10.77.0.2", 0, 8, 8)};
  const std::string json = rig.json();
  EXPECT_EQ(box_member(json, 0, "online"), "false");
  EXPECT_EQ(box_member(json, 0, "version_verdict"), "\"unknown\"");
  EXPECT_EQ(box_member(json, 0, "recommended_buffer_frames"), "64");
  EXPECT_EQ(box_member(json, 0, "channels_in"), "8");
  EXPECT_EQ(box_member(json, 0, "channels_out"), "8");
  EXPECT_EQ(box_member(json, 0, "owner_is_me"), "false");
}

TEST(PanelStateDocument, NoLocalAddressTable) {
  struct Case {
    const char* ip;
    bool online;
    std::vector<net::Ipv4InterfaceAddress> interfaces;
    bool expected;
  };
  const std::vector<net::Ipv4InterfaceAddress> lan{{be_address("10.77.0.1"), be_address("255.255.255.0"), 3}};
  const std::vector<net::Ipv4InterfaceAddress> unusable{
      {0, be_address("255.0.0.0"), 1}, {be_address("10.77.0.1"), 0, 2}, {be_address("127.0.0.1"), be_address("0.0.0.0"), 3}};
  const Case cases[] = {
      {"10.77.0.2", false, lan, false},
      {"10.78.0.2", false, lan, true},
      {"10.78.0.2", true, lan, false},
      {"10.78.0.2", false, {}, true},
      {"10.78.0.2", false, unusable, true},
      {"127.0.0.5", false, {}, false},
      {"0.0.0.0", false, {}, false},
      {"box.local", false, {}, false},
      {"10.77.0.02x", false, {}, false},
  };
  for (const Case& c : cases) {
    BoxTelemetry t;
    t.online = c.online;
    t.peer.ip = c.ip;
    EXPECT_EQ(box_has_no_local_address(t, c.interfaces), c.expected) << c.ip;
  }
  // The same rule seen through the document: the rig's box is offline and no interface is up.
  StateRig rig;
  rig.interfaces = {};
  rig.boxes = {state_peer("sb-a", "10.78.0.2")};
  EXPECT_EQ(box_member(rig.json(), 0, "no_local_address"), "true");
}

TEST(PanelStateDocument, OwnerIsMeAndSelectedByExactText) {
  StateRig rig;
  // sb-bb starts with the configured sb-b and must stay unselected, so a prefix match would fail
  // here.
  rig.boxes = {state_peer("sb-a", "10.77.0.2"), state_peer("sb-b", "10.77.0.3"), state_peer("sb-bb", "10.77.0.4"), state_peer("sb-c", "10.77.0.5")};
  rig.replies["sb-a"] = online_box("x", "10.77.0.1");
  rig.replies["sb-b"] = online_box("x", "");
  rig.replies["sb-bb"] = online_box("x", "10.77.0.01");
  rig.replies["sb-c"] = online_box("x", "10.77.0.9");
  const std::string json = rig.json();
  EXPECT_EQ(box_member(json, 0, "owner_is_me"), "true");
  EXPECT_EQ(box_member(json, 1, "owner_is_me"), "false");
  EXPECT_EQ(box_member(json, 2, "owner_is_me"), "false");
  EXPECT_EQ(box_member(json, 3, "owner_is_me"), "false");
  EXPECT_EQ(box_member(json, 0, "selected"), "false");
  EXPECT_EQ(box_member(json, 1, "selected"), "true");
  EXPECT_EQ(box_member(json, 2, "selected"), "false");
}

TEST(PanelStateDocument, ConcurrentProbesKeepTheSnapshotOrder) {
  StateRig rig;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "sb-" + std::to_string(100 + i);
    rig.boxes.push_back(state_peer(name, "10.77.0." + std::to_string(10 + i)));
    BoxTelemetry t = online_box("x");
    // Each box gets its own sample rate, so a reply attached to the wrong box shows up even when
    // the node ids are in order.
    t.sample_rate = 1000 + uint64_t(i);
    rig.replies[name] = t;
  }
  const std::string json = rig.json();
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(box_member(json, i, "node_id"), "\"sb-" + std::to_string(100 + i) + "\"");
    EXPECT_EQ(box_member(json, i, "sample_rate"), std::to_string(1000 + i));
  }
}

}  // namespace
}  // namespace kel::driver
