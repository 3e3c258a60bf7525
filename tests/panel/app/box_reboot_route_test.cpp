/*
 * Checks the panel route that asks a box to reboot. The route validates the node text, turns it
 * into an address, builds the request path with an optional force flag and token, and posts it
 * through the configured hook. The rig records each post as one string and returns a chosen
 * answer, so the tests can compare the exact request and see how the box's reply, or its silence,
 * reaches the panel.
 */
#include "panel/app/box_reboot_route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observation/http_reply.h"

namespace kel::driver {
namespace {

using Query = std::map<std::string, std::string>;

// Boxes "sb-a" (announced id) and "sb-b" (no id); the box answers through the box_post hook.
struct RebootRig {
  std::vector<std::string> posts;
  // Tests replace this to play another reply; an empty optional plays a box that does not answer.
  std::optional<HttpReply> answer = HttpReply{200, "{\"ok\":true,\"rebooting\":true}"};
  MiniServerConfig config;

  RebootRig() {
    // Captures the rig's address, so a rig must not be copied or moved: the copied hook would
    // still write to the first one.
    config.box_post = [this](const std::string& ip, uint16_t port, const std::string& path, int timeout) {
      posts.push_back(ip + ":" + std::to_string(port) + path + "@" + std::to_string(timeout));
      return answer;
    };
  }

  PanelReply reboot(const Query& q) {
    return panel_reboot_box(q, config, [] {
      BeaconPeer a;
      a.name = "sb-a";
      a.ip = "10.77.0.2";
      // The announced id, which the route uses as the token when no token hook is set.
      a.id_hex = "00112233445566ff";
      BeaconPeer b;
      b.name = "sb-b";
      b.ip = "10.77.0.3";
      return std::vector<BeaconPeer>{a, b};
    });
  }
};

TEST(BoxRebootRoute, NodeTable) {
  struct Case {
    Query query;
    uint32_t status;
    std::string body;
  };
  // A malformed node gives status 400, but a well-formed unknown one gives 200 with an error body.
  // The length limit lies between 128 and 129 characters. In the raw strings \t is two characters,
  // so the tab in the request must come back escaped.
  const Case cases[] = {
      {{}, 400, R"({"ok":false,"error":"bad_value","detail":""})"},
      {{{"node", ""}}, 400, R"({"ok":false,"error":"bad_value","detail":""})"},
      {{{"node", std::string(129, 'a')}}, 400, R"({"ok":false,"error":"bad_value","detail":")" + std::string(129, 'a') + "\"}"},
      {{{"node", "sb\ta"}}, 400, R"({"ok":false,"error":"bad_value","detail":"sb\ta"})"},
      {{{"node", "sb\"a"}}, 400, R"({"ok":false,"error":"bad_value","detail":"sb\"a"})"},
      {{{"node", "sb\\a"}}, 400, R"({"ok":false,"error":"bad_value","detail":"sb\\a"})"},
      {{{"node", std::string(128, 'a')}}, 200, R"({"ok":false,"error":"unknown_box","detail":")" + std::string(128, 'a') + "\"}"},
      {{{"node", "sb-c"}}, 200, R"({"ok":false,"error":"unknown_box","detail":"sb-c"})"},
  };
  for (const Case& c : cases) {
    RebootRig rig;
    const PanelReply r = rig.reboot(c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // No refused request may reach a box.
    EXPECT_TRUE(rig.posts.empty());
  }
}

TEST(BoxRebootRoute, PathCarriesForceAndTheAnnouncedIdAsToken) {
  struct Case {
    Query query;
    std::string post;
  };
  // Only "1" and "true" switch force on; "yes" is ignored without an error. A box that announced
  // no id gets a path without a token parameter.
  const Case cases[] = {
      {{{"node", "sb-a"}}, "10.77.0.2:5106/api/v1/reboot?confirm=1&token=00112233445566ff@2000"},
      {{{"node", "sb-a"}, {"force", "1"}}, "10.77.0.2:5106/api/v1/reboot?confirm=1&force=1&token=00112233445566ff@2000"},
      {{{"node", "sb-a"}, {"force", "true"}}, "10.77.0.2:5106/api/v1/reboot?confirm=1&force=1&token=00112233445566ff@2000"},
      {{{"node", "sb-a"}, {"force", "yes"}}, "10.77.0.2:5106/api/v1/reboot?confirm=1&token=00112233445566ff@2000"},
      {{{"node", "sb-b"}}, "10.77.0.3:5106/api/v1/reboot?confirm=1@2000"},
  };
  for (const Case& c : cases) {
    RebootRig rig;
    EXPECT_EQ(rig.reboot(c.query).status, 200u);
    EXPECT_EQ(rig.posts, std::vector<std::string>{c.post});
  }
}

TEST(BoxRebootRoute, HooksResolveTheBoxAndSupplyAToken) {
  RebootRig rig;
  rig.config.resolve_node = [](const std::string& node) -> std::optional<std::string> {
    if (node == "gone") return std::nullopt;
    return node == "blank" ? std::string() : std::string("192.0.2.9");
  };
  // The hook's token takes the place of the announced id: "sb-a" is posted with ABCDEF0123456789.
  rig.config.reboot_token = [](const std::string& node) -> std::optional<std::string> {
    if (node == "sb-a") return std::string("ABCDEF0123456789");
    // Inserted as it stands, this would add a force parameter to the path. The expected post
    // carries no token at all.
    if (node == "odd") return std::string("12&force=1");
    return std::nullopt;
  };
  EXPECT_EQ(rig.reboot({{"node", "sb-a"}}).status, 200u);
  EXPECT_EQ(rig.reboot({{"node", "odd"}}).status, 200u);
  EXPECT_EQ(rig.reboot({{"node", "blank"}}).status, 200u);
  // An unresolved node ends the request before posting, which is why four calls leave three posts.
  EXPECT_EQ(rig.reboot({{"node", "gone"}}).body, R"({"ok":false,"error":"unknown_box","detail":"gone"})");
  EXPECT_EQ(rig.posts, (std::vector<std::string>{"192.0.2.9:5106/api/v1/reboot?confirm=1&token=ABCDEF0123456789@2000",
                                                 "192.0.2.9:5106/api/v1/reboot?confirm=1@2000",
                                                 ":5106/api/v1/reboot?confirm=1@2000"}));
}

TEST(BoxRebootRoute, BoxAnswerIsRelayedAndSilenceIsOffline) {
  RebootRig rig;
  // An answer from the box passes through unchanged, with its status and body, even when it is a
  // refusal.
  rig.answer = HttpReply{403, "{\"ok\":false,\"error\":\"bad_token\"}"};
  PanelReply r = rig.reboot({{"node", "sb-a"}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"bad_token\"}");
  // Silence is reported by the panel itself: status 200 with box_offline and the address of the
  // box that was asked.
  rig.answer = std::nullopt;
  r = rig.reboot({{"node", "sb-b"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok":false,"error":"box_offline","detail":"10.77.0.3"})");
}

}  // namespace
}  // namespace kel::driver
