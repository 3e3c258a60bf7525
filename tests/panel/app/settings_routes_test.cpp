/*
 * Checks how the panel stores the chosen interface and box, and how it records that the first run
 * is done. The choice routes test a value's form, look it up in the lists from sources(), then
 * load, change and save the system configuration; a value that is refused or a file that cannot be
 * read must leave the disk as it was. The marker tests follow the order of places: the user's
 * first, the system's when there is no home or the user's write fails. The fixture points both
 * places at temporary folders, so no test touches the real ones.
 */
#include "panel/app/settings_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/config/driver_config.h"
#include "common/fs/safe_file.h"
#include "panel/app/first_run_marker.h"
#include "platform/paths.h"
#include "tests/support/refused_config_cases.h"
#include "tests/support/temp_dir.h"

namespace kel::driver {
namespace {

using Query = std::map<std::string, std::string>;

// The detail is pasted in as it is, so callers pass it already escaped for JSON: a line break in
// the name is given as a backslash and an n.
std::string settings_error(const char* code, const std::string& detail) {
  return std::string("{\"ok\":false,\"error\":\"") + code + "\",\"detail\":\"" + detail + "\"}";
}
const std::string kSettingsOk = "{\"ok\":true}";

// Every test starts from a system root (the sandbox's, moved into a fresh folder) without files.
class SettingsRoutesTest : public ::testing::Test {
 protected:
  // Members are set up in the order they are declared, so the two folders exist before the
  // environment entries take their paths. On the way out the entries go first and the folders
  // last.
  SettingsRoutesTest() : root_env_("KEL_SYSTEM_ROOT", root_.path().c_str()), home_env_("HOME", home_.path().c_str()) {}

  // The whole world the routes can choose from: enkel0 and eth1 as interfaces and sb-a as box. Any
  // other well-formed name is unknown.
  SettingsSources sources() {
    SettingsSources s;
    s.wired_adapters = [] { return std::vector<WiredAdapter>{{"enkel0", "10.77.0.1"}, {"eth1", "10.78.0.1"}}; };
    s.boxes = [] {
      BeaconPeer p;
      p.name = "sb-a";
      p.kind = 4;
      return std::vector<BeaconPeer>{p};
    };
    return s;
  }

  test::TempDir root_;
  test::TempDir home_;
  test::ScopedEnv root_env_;
  test::ScopedEnv home_env_;
};

TEST_F(SettingsRoutesTest, ChoicesTable) {
  struct Case {
    bool interface;  // set_interface, else set_box
    Query query;
    std::string reply;
  };
  // One character too long: 129 give bad_value without a lookup, while the box name of 128 further
  // down passes the form check and fails as unknown_box.
  const std::string long_name(129, 'e');
  const Case cases[] = {
      {true, {{"name", "enkel0"}}, kSettingsOk},
      {true, {{"name", "wlan0"}}, settings_error("unknown_interface", "wlan0")},
      {true, {{"name", "lo0"}}, settings_error("unknown_interface", "lo0")},
      {true, {{"name", long_name}}, settings_error("bad_value", long_name)},
      {true, {{"name", "en\n0"}}, settings_error("bad_value", "en\\n0")},
      {true, {}, kSettingsOk},
      {true, {{"name", ""}}, kSettingsOk},
      {false, {{"node", "sb-a"}}, kSettingsOk},
      {false, {{"node", "sb-\"x"}}, settings_error("bad_value", "sb-\\\"x")},
      {false, {{"node", "sb\\x"}}, settings_error("bad_value", "sb\\\\x")},
      {false, {{"node", "sb-gone"}}, settings_error("unknown_box", "sb-gone")},
      {false, {{"node", std::string(128, 'b')}}, settings_error("unknown_box", std::string(128, 'b'))},
      {false, {}, kSettingsOk},
  };
  for (const Case& c : cases) {
    // All rows share one system root, so an accepted row leaves a configuration behind that the
    // next rows load and change. A missing or empty value clears the choice and is accepted
    // without a lookup.
    const std::string reply = c.interface ? panel_set_interface(c.query, sources()) : panel_set_box(c.query, sources());
    EXPECT_EQ(reply, c.reply);
  }
}

TEST_F(SettingsRoutesTest, ChoiceIsStoredAndOtherSettingsKept) {
  const std::string path = system_driver_config_path();
  // These values differ from what the routes set, so a route that saved a fresh configuration
  // instead of changing the loaded one would lose the channel count and the server address.
  DriverConfig before;
  before.channel_count = 128;
  before.server_ip = "10.0.0.9";
  before.stagebox_node = "old";
  ASSERT_TRUE(save_driver_config(before, path));
  ASSERT_EQ(panel_set_interface({{"name", "eth1"}}, sources()), kSettingsOk);
  ASSERT_EQ(panel_set_box({{"node", "sb-a"}}, sources()), kSettingsOk);
  DriverConfig after = load_driver_config(path);
  EXPECT_EQ(after.channel_count, 128);
  EXPECT_EQ(after.server_ip, "10.0.0.9");
  EXPECT_EQ(after.stagebox_interface, "eth1");
  EXPECT_EQ(after.stagebox_node, "sb-a");
  // An empty node is a valid choice that clears the stored box; it is not looked up in the list.
  ASSERT_EQ(panel_set_box({{"node", ""}}, sources()), kSettingsOk);
  EXPECT_EQ(load_driver_config(path).stagebox_node, "");
  // A refused value changes nothing.
  const std::string text = test::read_file(path);
  EXPECT_NE(panel_set_interface({{"name", "wlan0"}}, sources()), kSettingsOk);
  EXPECT_EQ(test::read_file(path), text);
  // The user's copy is never touched.
  struct stat st {};
  // stat() has to fail, which shows that no file was made at the user's path.
  EXPECT_NE(::stat(driver_config_path().c_str(), &st), 0);
}

TEST_F(SettingsRoutesTest, UnwritableConfigurationIsReported) {
  // A plain file in the folder's place blocks the write for every user. Taking away write
  // permission would not stop a test that runs as root.
  ASSERT_TRUE(test::write_file(root_.file("etc"), "a file where the folder should be"));
  const std::string path = system_driver_config_path();
  EXPECT_EQ(panel_set_box({{"node", "sb-a"}}, sources()), settings_error("config_not_writable", path));
}

// Each kind of unreadable file is tried against setting and clearing on both routes, because
// clearing also has to load the configuration before it can save it.
TEST_F(SettingsRoutesTest, ConfigurationThatCouldNotBeReadIsLeftByteForByteAndNamed) {
  const std::string path = system_driver_config_path();
  const std::string dir = path.substr(0, path.rfind('/'));
  ASSERT_TRUE(kel::fs::make_directories(dir, 0755, nullptr));
  struct Route {
    const char* name;
    std::string (*run)(const Query&, const SettingsSources&);
    Query query;
  };
  const Route routes[] = {{"set_interface", panel_set_interface, {{"name", "enkel0"}}},
                          {"set_interface clear", panel_set_interface, {}},
                          {"set_box", panel_set_box, {{"node", "sb-a"}}},
                          {"set_box clear", panel_set_box, {{"node", ""}}}};
  for (const test::RefusedConfigCase& c : test::kRefusedConfigCases) {
    // Cases that cannot be set up where the test runs are passed over.
    if (!test::refused_config_case_applies(c)) continue;
    for (const Route& r : routes) {
      SCOPED_TRACE(std::string(c.name) + ", " + r.name);
      ASSERT_TRUE(test::make_refused_config(c, path, home_.path()));
      // Taken after the bad file is made and compared after the call, so a route that falls back
      // to defaults and saves them over the user's file is caught.
      const std::string before = test::config_path_snapshot(path);
      const std::string reply = r.run(r.query, sources());
      // rfind() with start 0 can match only at the very beginning, so this checks that the reply
      // starts with the error and the path; the reason that follows is checked on its own.
      EXPECT_EQ(reply.rfind("{\"ok\":false,\"error\":\"config_unreadable\",\"detail\":\"" + path + ": ", 0), 0u)
          << reply;
      EXPECT_NE(reply.find(c.why), std::string::npos) << reply;
      EXPECT_EQ(test::config_path_snapshot(path), before);
      // Cleared for each route, so the next one meets a newly made case and not what the last one
      // left.
      test::remove_refused_config(path);
    }
  }
}

TEST_F(SettingsRoutesTest, FirstRunMarkerGoesToTheUserAndWithoutHomeToTheSystem) {
  EXPECT_FALSE(first_run_done());
  EXPECT_EQ(panel_first_run_done(), kSettingsOk);
  EXPECT_EQ(test::read_file(user_first_run_marker_path()), "{\n  \"first_run_done\": true\n}\n");
  EXPECT_TRUE(first_run_done());
  {
    test::ScopedEnv no_home("HOME", nullptr);
    // The user's marker still exists, but without HOME it cannot be found, and the system has none
    // yet.
    EXPECT_FALSE(first_run_done());
    EXPECT_EQ(panel_first_run_done(), kSettingsOk);
    // The full marker text is 29 bytes: 2 for the opening line, 25 for the entry and 2 for the
    // closing line.
    EXPECT_EQ(test::read_file(system_first_run_marker_path()).size(), 29u);
    EXPECT_TRUE(first_run_done());
  }
}

TEST_F(SettingsRoutesTest, ExistingSystemMarkerIsRewrittenAndAFailedUserWriteFallsBack) {
  ASSERT_TRUE(panel_first_run_done() == kSettingsOk);  // the user's, since neither exists
  ::unlink(user_first_run_marker_path().c_str());
  {
    test::ScopedEnv no_home("HOME", nullptr);
    ASSERT_EQ(panel_first_run_done(), kSettingsOk);
  }
  ::unlink(system_first_run_marker_path().c_str());
  // The user's folder cannot be made: the marker lands in the system's place.
  test::ScopedEnv xdg("XDG_CONFIG_HOME", root_.file("blocked/inner").c_str());
  // With a plain file named blocked in the way, the folder blocked/inner cannot be created, so the
  // user's write fails although a user path is known.
  ASSERT_TRUE(test::write_file(root_.file("blocked"), "x"));
  EXPECT_EQ(panel_first_run_done(), kSettingsOk);
  EXPECT_EQ(test::read_file(system_first_run_marker_path()).size(), 29u);
}

// The marker is recognised by its text and not parsed as JSON: no space or one space before true
// counts, two spaces do not, though both are valid JSON.
TEST_F(SettingsRoutesTest, MarkerTextTable) {
  struct Case {
    const char* text;
    bool done;
  };
  const Case cases[] = {
      {"{\"first_run_done\":true}", true},
      {"{\"first_run_done\": true}", true},
      {"{\"a\":1,\"first_run_done\": true,\"b\":[]}", true},
      {"{\"first_run_done\": false}", false},
      {"{\"first_run_done\":  true}", false},
      {"", false},
  };
  const std::string user = user_first_run_marker_path();
  const std::string system = system_first_run_marker_path();
  // mkdir() makes one level at a time, so .config has to come before the folder inside it.
  ASSERT_EQ(::mkdir((home_.path() + "/.config").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(user.substr(0, user.rfind('/')).c_str(), 0755), 0);
  for (const Case& c : cases) {
    ASSERT_TRUE(test::write_file(user, c.text));
    EXPECT_EQ(first_run_done(), c.done) << c.text;
  }
  // A user's marker without the text defers to the system's.
  ASSERT_EQ(panel_first_run_done(), kSettingsOk);
  ASSERT_TRUE(test::write_file(user, "{}"));
  // The call just above wrote to the user's place, so the system has no marker yet and there is
  // nothing to defer to.
  EXPECT_FALSE(first_run_done());
  std::string error;
  ASSERT_TRUE(kel::fs::make_directories(system.substr(0, system.rfind('/')), 0755, &error)) << error;
  ASSERT_TRUE(test::write_file(system, "{\"first_run_done\":true}"));
  EXPECT_TRUE(first_run_done());
}

}  // namespace
}  // namespace kel::driver
