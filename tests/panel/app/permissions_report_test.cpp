/*
 * Checks the permissions report in its two forms, the firewall listing parser behind the Windows
 * form, and the routes that serve them. The fixture points the system root and home at fresh
 * folders and replaces the box list and the network trigger with fakes that record their calls.
 * The report chooses its form from the query or from the hooks it is given. The listing tests and
 * the route test run without the fixture.
 */
#include "panel/app/permissions_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/config/driver_config.h"
#include "common/fs/safe_file.h"
#include "panel/app/firewall_rule_listing.h"
#include "panel/app/panel_api_router.h"
#include "tests/support/temp_dir.h"

namespace kel::driver {
namespace {

// A fresh system root and home; the local-network probes are fakes.
class PermissionsTest : public ::testing::Test {
 protected:
  PermissionsTest() : root_env_("KEL_SYSTEM_ROOT", root_.path().c_str()), home_env_("HOME", home_.path().c_str()) {}

  PermissionSources sources() {
    PermissionSources s;
    s.boxes = [this] { return boxes; };
    s.trigger = [this](const std::string& interface) {
      triggered.push_back(interface);
      // errno is set after push_back, since the allocation in it could change errno before the
      // caller reads it.
      errno = trigger_errno;
      return trigger_errno == 0 ? 0 : -1;
    };
    return s;
  }
  // Both hooks are null here, so the Windows form appears only when the query asks for it.
  std::string report(const std::map<std::string, std::string>& query = {}) {
    return panel_permissions_json(nullptr, nullptr, query, sources());
  }

  // The folders are declared before the two environment overrides because members are built in
  // this order: the overrides need the paths, and they are destroyed before the folders are.
  test::TempDir root_;
  test::TempDir home_;
  test::ScopedEnv root_env_;
  test::ScopedEnv home_env_;
  std::vector<BeaconPeer> boxes;
  std::vector<std::string> triggered;
  int trigger_errno = 0;
};

TEST_F(PermissionsTest, LocalNetworkStateTable) {
  struct Case {
    int trigger_errno;
    const char* state;
  };
  // Only EHOSTUNREACH and EPERM count as a refusal. The other errors, EACCES among them, leave the
  // state unknown.
  const Case cases[] = {{0, "granted"}, {EHOSTUNREACH, "denied"}, {EPERM, "denied"}, {ENETUNREACH, "unknown"},
                        {EACCES, "unknown"}};
  DriverConfig config;
  config.stagebox_interface = "enkel0";
  // The trigger is handed the interface from the saved configuration, so the file has to exist
  // before the first report.
  ASSERT_TRUE(save_driver_config(config, system_driver_config_path()));
  for (const Case& c : cases) {
    trigger_errno = c.trigger_errno;
    EXPECT_EQ(report(), std::string("{\"ok\":true,\"os\":\"mac\",\"local_network\":\"") + c.state +
                            "\",\"config_writable\":true,\"first_run_done\":false}");
  }
  // One call for each of the five rows: the answer of one report isn't reused for the next.
  EXPECT_EQ(triggered, std::vector<std::string>(5, "enkel0"));
}

TEST_F(PermissionsTest, BoxHeardIsGrantedWithoutTheTrigger) {
  boxes.resize(1);
  // This errno would read as denied if the trigger were asked, so granted can only come from the
  // box in the list.
  trigger_errno = EHOSTUNREACH;
  EXPECT_NE(report().find("\"local_network\":\"granted\""), std::string::npos);
  EXPECT_TRUE(triggered.empty());
}

TEST_F(PermissionsTest, ConfigWritableTable) {
  const std::string path = system_driver_config_path();
  const std::string folder = path.substr(0, path.rfind('/'));
  // For a file at a/b/c the folder is a/b and the parent is a. Only the parent is created at
  // first, which leaves the folder's name free for a plain file.
  const std::string parent = folder.substr(0, folder.rfind('/'));
  // Neither the file nor its folders exist, but saving makes them: the first run is writable.
  EXPECT_TRUE(config_writable());
  std::string error;
  ASSERT_TRUE(kel::fs::make_directories(parent, 0755, &error)) << error;
  ASSERT_TRUE(kel::fs::write_file_atomically(folder, "not a folder", &error)) << error;
  EXPECT_FALSE(config_writable());  // a file stands where the folder would be made
  // The plain file has to go first, because a directory can't be made under a name that is taken.
  ASSERT_EQ(::unlink(folder.c_str()), 0);
  ASSERT_TRUE(kel::fs::make_directories(folder, 0755, &error)) << error;
  EXPECT_TRUE(config_writable());  // missing file, writable folder
  ASSERT_TRUE(save_driver_config(DriverConfig{}, path));
  EXPECT_TRUE(config_writable());
}

TEST_F(PermissionsTest, WindowsFormFromTheQueryOrTheHooks) {
  EXPECT_EQ(report({{"os", "win"}}),
            "{\"ok\":true,\"os\":\"win\",\"firewall_rules\":false,\"asio_registered\":false,"
            "\"config_writable\":true,\"first_run_done\":false}");
  // The value is matched in lower case only, so WIN falls back to the mac form, and that form runs
  // the trigger once.
  EXPECT_NE(report({{"os", "WIN"}}).find("\"os\":\"mac\""), std::string::npos);
  std::vector<std::string> asked;
  const std::string listing = "Rule Name: Kelvane Audio Stagebox\nEnabled: Yes\nProtocol: UDP\nLocalPort: 6134,6163\n";
  // With hooks and an empty query the report takes the Windows form by itself.
  const std::string with_hooks = panel_permissions_json(
      [&](const std::string& rule) {
        asked.push_back(rule);
        return listing;
      },
      [&](const std::string& driver, const std::string& class_id) {
        asked.push_back(driver + " " + class_id);
        return true;
      },
      {}, sources());
  EXPECT_EQ(with_hooks, "{\"ok\":true,\"os\":\"win\",\"firewall_rules\":true,\"asio_registered\":true,"
                        "\"config_writable\":true,\"first_run_done\":false}");
  // The firewall hook is asked first, with the rule name, and the registration hook second, with
  // the driver name and class id.
  EXPECT_EQ(asked, (std::vector<std::string>{"Kelvane Audio Stagebox",
                                             "Kelvane Audio Stagebox {E5B7C8A2-2D3F-4C5E-B6A7-8D9E0F1A2B3C}"}));
  EXPECT_EQ(triggered.size(), 1u);  // only the form of os=WIN asked
}

TEST(FirewallRuleListing, ListingTable) {
  struct Case {
    const char* name;
    std::string listing;
    bool allows;
  };
  // A listing passes when one single rule is enabled, uses UDP and names both 6134 and 6163. Ports
  // add up over several port lines of a rule, but a new rule name starts afresh: 6134 in one rule
  // and 6163 in the next is false. Digits outside a port line don't count. Labels match in any
  // letter case, in English and in Russian under three encodings, and a listing without a rule
  // name is read as one rule.
  const Case cases[] = {
      {"english", "Rule Name: Kelvane Audio Stagebox\r\nEnabled: Yes\r\nProtocol: UDP\r\nLocalPort: 6134,6163\r\n", true},
      {"one port", "Rule Name: K\nEnabled: Yes\nProtocol: UDP\nLocalPort: 6134\n", false},
      {"disabled", "Rule Name: K\nEnabled: No\nProtocol: UDP\nLocalPort: 6134,6163\n", false},
      {"tcp", "Rule Name: K\nEnabled: Yes\nProtocol: TCP\nLocalPort: 6134,6163\n", false},
      {"ports on two lines", "RULE NAME: K\nenabled: yes\nprotocol: udp\nLocalPort: 6134\nLocalPort: 6163\n", true},
      {"second rule has everything",
       "Rule Name: K\nEnabled: No\nProtocol: UDP\nLocalPort: 6134,6163\n\nRule Name: K\nEnabled: Yes\nProtocol: UDP\n"
       "LocalPort: 6134,6163\n",
       true},
      {"split across rules",
       "Rule Name: K\nEnabled: Yes\nProtocol: UDP\nLocalPort: 6134\nRule Name: K\nEnabled: Yes\nProtocol: UDP\n"
       "LocalPort: 6163\n",
       false},
      {"ports outside a port line", "Rule Name: K 6134 6163\nEnabled: Yes\nProtocol: UDP\n", false},
      {"russian utf-8",
       "Имя правила: K\nВключено: Да\nПротокол: UDP\nЛокальный порт: 6134,6163\n", true},
      {"russian utf-8, lower case", "имя правила: K\nвключено: да\nпротокол: UDP\nпорт: 6134,6163\n", true},
      {"cp866",
       "\x88\xac\xef \xaf\xe0\xa0\xa2\xa8\xab\xa0: K\n\x82\xaa\xab\xee\xe7\xa5\xad\xae: \xa4\xa0\n"
       "\x8f\xe0\xae\xe2\xae\xaa\xae\xab: UDP\n\x8b\xae\xaa\xa0\xab\xec\xad\xeb\xa9 \xaf\xae\xe0\xe2: 6134,6163\n",
       true},
      {"cp866, not enabled",
       "\x82\xaa\xab\xee\xe7\xa5\xad\xae: \xad\xa5\xe2\n\x8f\xe0\xae\xe2\xae\xaa\xae\xab: UDP\n"
       "\x8f\xae\xe0\xe2: 6134,6163\n",
       false},
      {"cp1251",
       "\xc8\xec\xff \xef\xf0\xe0\xe2\xe8\xeb\xe0: K\n\xc2\xea\xeb\xfe\xf7\xe5\xed\xee: \xc4\xe0\n"
       "\xcf\xf0\xee\xf2\xee\xea\xee\xeb: UDP\n\xcb\xee\xea\xe0\xeb\xfc\xed\xfb\xe9 \xef\xee\xf0\xf2: 6134,6163\n",
       true},
      {"no rule name at all", "Enabled: Yes\nProtocol: UDP\nLocalPort: 6134,6163", true},
      {"empty", "", false},
      {"no rules", "No rules match the specified criteria.\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(firewall_listing_allows_stagebox(c.listing), c.allows) << c.name;
}

TEST(FirewallRuleListing, EmptyListingIsNotParsedAndNoRunnerIsFalse) {
  int calls = 0;
  EXPECT_FALSE(check_firewall_rule([&](const std::string&) {
    ++calls;
    return std::string();
  }));
  // An empty answer is final: the runner isn't asked a second time.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(check_firewall_rule(nullptr));
}

TEST(FirewallRuleListing, FixerTrueFalseAbsent) {
  // Having no fixer reports success just like a fixer that returns true; only a false return
  // becomes an error.
  EXPECT_EQ(panel_fix_firewall(nullptr), "{\"ok\":true}");
  EXPECT_EQ(panel_fix_firewall([] { return true; }), "{\"ok\":true}");
  EXPECT_EQ(panel_fix_firewall([] { return false; }), "{\"ok\":false,\"error\":\"fix_failed\",\"detail\":\"runner_failed\"}");
}

TEST(FirewallRuleListing, CachedAnswerWithoutARunnerIsRecomputedAfterTenSeconds) {
  int64_t now = 5'000'000'000;
  PermissionSources s;
  // The clock reads now by reference, so adding the lifetime to it ages a kept answer without any
  // waiting.
  s.now_ns = [&] { return now; };
  EXPECT_FALSE(probe_windows_firewall_status(nullptr, s));
  now += kFirewallCheckTtlNs;
  EXPECT_FALSE(probe_windows_firewall_status(nullptr, s));
}

TEST(PermissionRoutes, RouterHandsTheConfigurationsHooksOn) {
  MiniServerConfig config;
  config.fix_firewall = [] { return false; };
  config.check_registration = [](const std::string&, const std::string&) { return true; };
  const auto call = [&](const std::string& method, const std::string& path) {
    PanelReply r;
    // The router returns true for a request it has answered, and that includes the 405 below. The
    // Host header carries the same port as the argument.
    EXPECT_TRUE(handle_panel_api(method + " " + path + " HTTP/1.1\r\nHost: localhost:6001\r\n\r\n", 6001, config, r));
    return r;
  };
  const PanelReply fix = call("POST", "/api/panel/fix_firewall");
  EXPECT_EQ(fix.status, 200u);
  EXPECT_EQ(fix.body, "{\"ok\":false,\"error\":\"fix_failed\",\"detail\":\"runner_failed\"}");
  // The fix changes the system, so its route takes POST and turns GET away.
  EXPECT_EQ(call("GET", "/api/panel/fix_firewall").status, 405u);
  const PanelReply permissions = call("GET", "/api/panel/permissions");
  EXPECT_EQ(permissions.status, 200u);
  // Finding the text at position 0 makes this a prefix check; the rest depends on the
  // configuration folder, which this test doesn't redirect. The registration hook alone selects
  // the Windows form, and the firewall reads false without a hook of its own.
  EXPECT_EQ(permissions.body.rfind("{\"ok\":true,\"os\":\"win\",\"firewall_rules\":false,\"asio_registered\":true,", 0), 0u)
      << permissions.body;
}

}  // namespace
}  // namespace kel::driver
