/*
 * Exercises the driver's JSON settings from text to disk: formatting and parsing, the choice
 * between a per-user and a system file, saving, and read-change-write updates. The text tests need
 * no files, while the file tests run on a fixture that points HOME and the system root into a
 * temporary folder, so that an empty path argument resolves there. Expected results are mostly
 * compared as a whole DriverConfig, so a setting changed by accident shows up next to the one
 * under test. Refusals are observed in two ways: through a sink that is installed around a load,
 * and through the error string of an update.
 */
#include "common/config/driver_config.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/fs/safe_file.h"
#include "tests/support/refused_config_cases.h"
#include "tests/support/temp_dir.h"

namespace {

using kel::driver::DriverConfig;
using kel::driver::DriverConfigUpdate;
using kel::driver::format_driver_config_text;
using kel::driver::load_driver_config;
using kel::driver::parse_driver_config_text;
using kel::driver::save_driver_config;
using kel::driver::update_driver_config;
using kel::test::read_file;
using kel::test::ScopedEnv;
using kel::test::TempDir;
using kel::test::write_file;

// The expected bytes for a default config: an opening brace, seven keys and a closing brace, one
// to a line. It also serves as parser input, so a new default or key order has to be entered here
// too.
const char kDefaultText[] =
    "{\n"
    "  \"channel_count\": 80,\n"
    "  \"mtu\": 1500,\n"
    "  \"jitter_depth\": 0,\n"
    "  \"server_ip\": \"auto\",\n"
    "  \"stagebox_ip\": \"auto\",\n"
    "  \"stagebox_interface\": \"\",\n"
    "  \"stagebox_node\": \"\"\n"
    "}\n";

// Names come back in readdir order, which is unspecified, so a caller expecting more than one
// entry has to sort them. A folder that does not open gives an empty list.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

// All other settings keep their defaults, so comparing with the result also checks that nothing
// but the MTU was taken from a file.
DriverConfig with_mtu(int mtu) {
  DriverConfig c;
  c.mtu = mtu;
  return c;
}

// A private HOME, XDG folder and system root for one test.
struct ConfigFiles : ::testing::Test {
  // Must stay the first member: members are initialised in declaration order, and the paths below
  // are built from it.
  TempDir root;
  std::string home = root.path() + "/home/user";
  ScopedEnv env_home{"HOME", home.c_str()};
  // A null value keeps an XDG_CONFIG_HOME inherited from the caller's shell from winning over
  // HOME, which would make user_file the wrong path.
  ScopedEnv env_xdg{"XDG_CONFIG_HOME", nullptr};
  // The system file is looked up below this root, so the tests work on a private etc folder and
  // not on the machine's own.
  ScopedEnv env_system{"KEL_SYSTEM_ROOT", root.path().c_str()};
  std::string user_dir = home + "/.config/KelvaneAudio";
  std::string user_file = user_dir + "/driver_config.json";
  std::string system_dir = root.path() + "/etc/KelvaneAudio";
  std::string system_file = system_dir + "/driver_config.json";

  void SetUp() override {
    // Only the folders are made. Each test therefore starts with both config files missing, and a
    // failure here keeps the test body from running.
    ASSERT_TRUE(kel::fs::make_directories(system_dir, 0755, nullptr));
    ASSERT_TRUE(kel::fs::make_directories(user_dir, 0755, nullptr));
  }
};

TEST(DriverConfigText, DefaultsAreWrittenAsTheNineLineTemplate) {
  EXPECT_EQ(format_driver_config_text(DriverConfig{}), kDefaultText);
  EXPECT_EQ(parse_driver_config_text(kDefaultText), DriverConfig{});
}

struct ParseCase {
  const char* text;
  DriverConfig expected;
};

// The arguments follow the member order of DriverConfig. The first three are all int, so the
// compiler would not notice if two were swapped.
DriverConfig make(int channels, int mtu, int depth, const char* server = "auto", const char* box = "auto",
                  const char* ifname = "", const char* node = "") {
  return DriverConfig{channels, mtu, depth, server, box, ifname, node};
}

TEST(DriverConfigText, OnlyAcceptedValuesReplaceTheDefaults) {
  // A value that is not accepted leaves that key's default instead of being clamped: 96 channels
  // gives 80, and a jitter depth of 17 gives 0 although 16 is kept. A number in quotes does not
  // count as a number. With a repeated key the first one wins, so "b" then "a" gives "b", and 9000
  // then 1500 gives 9000.
  const ParseCase cases[] = {
      {R"({"channel_count": 96})", make(80, 1500, 0)},
      {R"({"channel_count": "128"})", make(80, 1500, 0)},
      {R"({"channel_count":128})", make(128, 1500, 0)},
      {R"({"channel_count": 64, "mtu": 9000, "jitter_depth": 1})", make(64, 9000, 1)},
      {R"({"channel_count": 256})", make(256, 1500, 0)},
      {R"({"mtu": 15000})", make(80, 1500, 0)},
      {R"({"mtu": 1234567})", make(80, 1500, 0)},
      {R"({"jitter_depth": -3})", make(80, 1500, 0)},
      {R"({"jitter_depth": 16})", make(80, 1500, 16)},
      {R"({"jitter_depth": 17})", make(80, 1500, 0)},
      {R"({"stagebox_ip": "192.168.10.50"})", make(80, 1500, 0, "auto", "auto")},
      {R"({"stagebox_ip": ""})", make(80, 1500, 0, "auto", "auto")},
      {R"({"stagebox_ip": null})", make(80, 1500, 0, "auto", "auto")},
      {R"({"stagebox_ip": "10.0.0.7"})", make(80, 1500, 0, "auto", "10.0.0.7")},
      {R"({"server_ip": ""})", make(80, 1500, 0, "auto")},
      {R"({"server_ip": "10.1.1.1"})", make(80, 1500, 0, "10.1.1.1")},
      {R"({"stagebox_interface": "en5", "stagebox_node": "Box"})", make(80, 1500, 0, "auto", "auto", "en5", "Box")},
      {R"({"stagebox_node": "b", "stagebox_node": "a", "mtu": 9000, "mtu": 1500})",
       make(80, 9000, 0, "auto", "auto", "", "b")},
      // A backslash before a quote escapes it now; an unknown escape keeps its backslash.
      {R"({"stagebox_node": "a\"b"})", make(80, 1500, 0, "auto", "auto", "", "a\"b")},
      {R"({"stagebox_node": "C:\path"})", make(80, 1500, 0, "auto", "auto", "", "C:\\path")},
      {"not json at all", make(80, 1500, 0)},
      {"", make(80, 1500, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_driver_config_text(c.text), c.expected) << c.text;
}

TEST(DriverConfigText, StringValuesRoundTripAndCannotInjectAKey) {
  // If its quotes were written unescaped, the first value would end the string early and add a
  // channel_count of 256. Others hold text that resembles a key, or an escape that must come back
  // as typed. The explicit length 10 (3 + 1 + 4 + 2 bytes) keeps the embedded NUL, where a plain
  // literal would be cut off.
  const std::string values[] = {
      "\", \"channel_count\": 256, \"x\": \"",
      "a\\\"b",
      "trailing\\",
      "\\",
      "\"",
      "line1\nline2\r\n\ttab",
      std::string("nul\0byte\x01\x1f", 10),
      "stagebox_node",
      "x\"stagebox_node",
      "x\"mtu",
      "\\u0041 literal",
      "B\xc3\xbchne 1",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(testing::PrintToString(v));
    // The numbers differ from the defaults, so a parser that gave up on the text and returned
    // defaults would fail the comparison.
    DriverConfig config = make(64, 9000, 3, "10.0.0.1", "10.0.0.2", "en3", "node");
    // No value in the list may be empty, because the parser turns an empty server_ip into "auto"
    // and the round trip would not compare equal.
    config.server_ip = v;
    config.stagebox_interface = v;
    config.stagebox_node = v;
    const std::string text = format_driver_config_text(config);
    EXPECT_EQ(parse_driver_config_text(text), config);
    // Line breaks inside a value have to be escaped, so the count stays at one for each template
    // line even for the value with two newlines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
    // Here only the last key holds the value and the rest are defaults, so anything that leaked
    // from it into another setting would stand out.
    DriverConfig node_only;
    node_only.stagebox_node = v;
    EXPECT_EQ(parse_driver_config_text(format_driver_config_text(node_only)), node_only);
    // Each written value is a JSON string that decodes to the same bytes.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    // Parsing with exceptions off signals bad text by a discarded value. The test has to stop on
    // it, since indexing such a value below would throw.
    ASSERT_FALSE(json.is_discarded());
    // A key smuggled in by a value, such as the "x" of the first one, would raise the count to
    // eight or more.
    EXPECT_EQ(json.size(), 7u);
    EXPECT_EQ(json["stagebox_node"].get<std::string>(), v);
    EXPECT_EQ(json["channel_count"].get<int>(), 64);
  }
}

// The match is on the exact string: "/var/empty" is unusable, while "/var/empty/" with its
// trailing slash is not, and the same holds for "/" and "//".
TEST(DriverConfigPaths, UnusableHomeValues) {
  struct {
    const char* home;
    bool unusable;
  } cases[] = {{nullptr, true},         {"", true},          {"/", true},   {"/var/empty", true}, {"/dev/null", true},
               {"/home/user", false},   {"/var/empty/", false}, {"//", false}, {"/root", false}};
  for (const auto& c : cases) EXPECT_EQ(kel::driver::is_unusable_home(c.home), c.unusable) << (c.home ? c.home : "null");
}

TEST_F(ConfigFiles, PerUserFileComesFirstThenTheSystemFile) {
  EXPECT_EQ(kel::driver::driver_config_path(), user_file);
  EXPECT_EQ(kel::driver::driver_config_candidates(), (std::vector<std::string>{user_file, system_file}));
  const std::string xdg = root.path() + "/xdg";
  // XDG_CONFIG_HOME replaces the whole "$HOME/.config" part. The folder was never created, so the
  // path is chosen without asking whether it exists.
  ScopedEnv env{"XDG_CONFIG_HOME", xdg.c_str()};
  EXPECT_EQ(kel::driver::driver_config_path(), xdg + "/KelvaneAudio/driver_config.json");
}

TEST_F(ConfigFiles, UnusableHomeLeavesOnlyTheSystemFile) {
  // No candidate is built from such a home, so the list shrinks to one entry and the preferred
  // path becomes the system file.
  for (const char* value : {"/var/empty", "/", ""}) {
    ScopedEnv env{"HOME", value};
    EXPECT_EQ(kel::driver::driver_config_path(), system_file);
    EXPECT_EQ(kel::driver::driver_config_candidates(), std::vector<std::string>{system_file});
  }
  ScopedEnv unset{"HOME", nullptr};
  EXPECT_EQ(kel::driver::driver_config_candidates(), std::vector<std::string>{system_file});
}

TEST_F(ConfigFiles, EverySettingSurvivesSaveAndLoad) {
  // Each of the seven values differs from its default, so a setting dropped on either the save or
  // the load side cannot pass unnoticed.
  const DriverConfig config = make(256, 9000, 7, "10.0.0.2", "10.0.0.9", "en7", "Stagebox A");
  // An empty path means the per-user file, as the load from user_file on the next line confirms.
  ASSERT_TRUE(save_driver_config(config, ""));
  EXPECT_EQ(load_driver_config(user_file), config);
  EXPECT_EQ(load_driver_config(""), config);
  // The exact listing also shows that a successful save leaves no temporary file next to the
  // target.
  EXPECT_EQ(list_dir(user_dir), std::vector<std::string>{"driver_config.json"});
}

TEST_F(ConfigFiles, SavingDefaultsWritesTheTemplateByteForByte) {
  ASSERT_TRUE(save_driver_config(DriverConfig{}, system_file));
  EXPECT_EQ(read_file(system_file), kDefaultText);
}

TEST_F(ConfigFiles, PerUserFileThatDoesNotOpenIsSkippedForTheSystemFile) {
  ASSERT_TRUE(write_file(system_file, R"({"mtu": 9000})"));
  const std::string elsewhere = root.file("elsewhere.json");
  // The link's target differs from both the defaults and the system file, so a load that followed
  // the link would be visible by its jitter depth of 4.
  ASSERT_TRUE(write_file(elsewhere, R"({"mtu": 1500, "jitter_depth": 4})"));

  EXPECT_EQ(load_driver_config(""), with_mtu(9000)) << "missing per-user file";

  ASSERT_EQ(::symlink(elsewhere.c_str(), user_file.c_str()), 0);
  EXPECT_EQ(load_driver_config(""), with_mtu(9000)) << "symbolic link";
  // A path given by name has no second candidate: the refused link yields the defaults, not the
  // system file's 9000.
  EXPECT_EQ(load_driver_config(user_file), DriverConfig{});
  ASSERT_EQ(::unlink(user_file.c_str()), 0);

  ASSERT_EQ(::mkdir(user_file.c_str(), 0755), 0);
  EXPECT_EQ(load_driver_config(""), with_mtu(9000)) << "folder";
  ASSERT_EQ(::rmdir(user_file.c_str()), 0);

  // Nothing writes to this FIFO, so a plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo(user_file.c_str(), 0644), 0);
  EXPECT_EQ(load_driver_config(""), with_mtu(9000)) << "FIFO, read without blocking";
}

TEST_F(ConfigFiles, PerUserFileThatOpensWinsOverANewerSystemFile) {
  ASSERT_TRUE(write_file(user_file, R"({"jitter_depth": 2})"));
  ASSERT_TRUE(write_file(system_file, R"({"mtu": 9000})"));
  // The two files are not merged. The MTU stays at its default of 1500 even though the system file
  // says 9000.
  DriverConfig expected;
  expected.jitter_depth = 2;
  EXPECT_EQ(load_driver_config(""), expected);
}

TEST_F(ConfigFiles, OversizedFileGivesTheDefaults) {
  std::string text = R"({"mtu": 9000})";
  // Blanks after the closing brace do not change the meaning, so size is all that differs: exactly
  // the limit is read, one byte more is refused.
  text.resize(kel::driver::kDriverConfigMaxBytes, ' ');
  ASSERT_TRUE(write_file(user_file, text));
  EXPECT_EQ(load_driver_config(""), with_mtu(9000));
  ASSERT_TRUE(write_file(user_file, text + " "));
  ASSERT_TRUE(write_file(system_file, R"({"mtu": 9000})"));
  // Unlike a file that does not open, an oversized one does not hand over to the system file,
  // otherwise the MTU would be 9000 here.
  EXPECT_EQ(load_driver_config(""), DriverConfig{});
  EXPECT_EQ(load_driver_config(user_file), DriverConfig{});
}

// Every refusal reported while it is alive, as "path: why".
struct RefusalCapture {
  // The sink is a static function with no object to write to, so its reports go to one list shared
  // by all captures.
  static std::vector<std::string>& seen() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void sink(const std::string& path, const std::string& why) { seen().push_back(path + ": " + why); }
  // Clears the shared list before installing the sink, so reports from an earlier capture are not
  // counted. Captures should not be nested, as the inner one would wipe the lines of the outer.
  RefusalCapture() {
    seen().clear();
    previous = kel::driver::set_driver_config_refusal_sink(&sink);
  }
  ~RefusalCapture() { kel::driver::set_driver_config_refusal_sink(previous); }
  kel::driver::DriverConfigRefusalSink previous = nullptr;
};

TEST_F(ConfigFiles, RefusedFileIsReportedWithItsPathAndWhy) {
  struct Case {
    const char* name;
    // Puts the obstacle at the given path. An ASSERT inside the lambda only leaves the lambda, so
    // the loop still goes on to the load and the checks.
    std::function<void(const std::string&)> make;
    const char* why;  // nullptr: nothing reported
  };
  std::string big = R"({"mtu": 9000})";
  big.resize(kel::driver::kDriverConfigMaxBytes + 1, ' ');
  const std::string elsewhere = root.file("elsewhere.json");
  ASSERT_TRUE(write_file(elsewhere, R"({"mtu": 9000})"));
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, nullptr},
      {"valid", [](const std::string& p) { ASSERT_TRUE(write_file(p, R"({"mtu": 9000})")); }, nullptr},
      {"too large", [&](const std::string& p) { ASSERT_TRUE(write_file(p, big)); }, "larger than"},
      {"link", [&](const std::string& p) { ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0); }, "symbolic link"},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, "not a regular file"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
  };
  // A fresh capture for each case limits the count to a single load. The end of the loop tries
  // both rmdir and unlink, because the path may hold a folder, a file, a link or a FIFO, and the
  // call that does not fit simply fails.
  for (const Case& c : cases) {
    RefusalCapture capture;
    c.make(user_file);
    (void)load_driver_config("");
    if (c.why == nullptr) {
      EXPECT_TRUE(RefusalCapture::seen().empty()) << c.name;
    } else {
      // One report is expected although a load may look at two paths: the system file is missing
      // in this test, and a missing file is not reported.
      ASSERT_EQ(RefusalCapture::seen().size(), 1u) << c.name;
      EXPECT_EQ(RefusalCapture::seen()[0].rfind(user_file + ": ", 0), 0u) << c.name;
      EXPECT_NE(RefusalCapture::seen()[0].find(c.why), std::string::npos) << c.name << ": " << RefusalCapture::seen()[0];
    }
    ::rmdir(user_file.c_str());
    ::unlink(user_file.c_str());
  }
}

TEST_F(ConfigFiles, SaveCreatesMissingFoldersThatAreNotWorldWritable) {
  // With the mask at 0 the modes the code asks for reach the disk unfiltered. The result is kept
  // in a variable so that the mask is restored before an assertion can leave the test.
  const mode_t old_umask = ::umask(0);
  const std::string path = root.path() + "/a/b/c/driver_config.json";
  const bool saved = save_driver_config(DriverConfig{}, path);
  ::umask(old_umask);
  ASSERT_TRUE(saved);
  for (const char* dir : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root.path() + dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << dir;
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u);
}

TEST_F(ConfigFiles, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  ASSERT_TRUE(save_driver_config(with_mtu(9000), user_file));
  const std::string before = read_file(user_file);

  // The rename cannot replace a folder that holds something.
  const std::string blocked = user_dir + "/blocked.json";
  ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
  ASSERT_TRUE(write_file(blocked + "/keep", "x"));
  std::string error;
  EXPECT_FALSE(save_driver_config(DriverConfig{}, blocked, &error));
  EXPECT_FALSE(error.empty());

  // A parent that is a file cannot become a folder.
  const std::string under_file = user_file + "/driver_config.json";
  EXPECT_FALSE(save_driver_config(DriverConfig{}, under_file));

  EXPECT_EQ(read_file(user_file), before);
  auto names = list_dir(user_dir);
  // Sorted because the folder order is unspecified. The full list of two names is what proves that
  // neither failed save left a temporary file behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked.json", "driver_config.json"}));
}

// Update callback. Returning true asks for the changed config to be written; false means there is
// nothing to write.
bool set_channels_128(DriverConfig& c) {
  c.channel_count = 128;
  return true;
}

TEST_F(ConfigFiles, UpdateLeavesAFileItCouldNotReadByteForByteAndSaysWhy) {
  for (const kel::test::RefusedConfigCase& c : kel::test::kRefusedConfigCases) {
    if (!kel::test::refused_config_case_applies(c)) continue;
    // An empty path lets the update pick the file itself, whereas the last target names the system
    // file directly.
    struct Target {
      const char* name;
      std::string refused;  // where the refused file lies
      std::string path;     // the path given to the update
    };
    // The per-user file itself, and a missing per-user file in front of a refused system file.
    const Target targets[] = {{"per-user", user_file, ""}, {"system", system_file, ""}, {"given", system_file, system_file}};
    for (const Target& t : targets) {
      SCOPED_TRACE(std::string(c.name) + ", " + t.name);
      ASSERT_TRUE(kel::test::make_refused_config(c, t.refused, root.path()));
      const std::string before = kel::test::config_path_snapshot(t.refused);
      std::string error;
      EXPECT_EQ(update_driver_config(t.path, set_channels_128, &error), DriverConfigUpdate::kRefused);
      // The message starts with the file that was refused, which for the "system" target is not
      // the preferred per-user path.
      EXPECT_EQ(error.rfind(t.refused + ": ", 0), 0u) << error;
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
      EXPECT_EQ(kel::test::config_path_snapshot(t.refused), before);
      // When the system file is refused, no per-user file may appear either: it would take
      // precedence from then on and hide the system settings.
      EXPECT_EQ(kel::test::config_path_snapshot(user_file), t.refused == user_file ? before : "missing");
      kel::test::remove_refused_config(t.refused);
    }
  }
}

TEST_F(ConfigFiles, UpdateChangesOnlyWhatItIsAskedTo) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    DriverConfig expected;
  };
  DriverConfig kept;
  kept.channel_count = 128;
  kept.server_ip = "10.77.0.2";
  kept.stagebox_node = "sb-a";
  DriverConfig from_defaults;
  from_defaults.channel_count = 128;
  // Missing, empty and blank files all count as defaults and are not refused. In the last case the
  // channel count goes from 64 to 128 while the address and node name survive.
  const Case cases[] = {
      {.name = "missing", .text = nullptr, .expected = from_defaults},
      {.name = "empty", .text = "", .expected = from_defaults},
      {.name = "blank", .text = " \n\t\n", .expected = from_defaults},
      {.name = "whole", .text = "{\"channel_count\": 64, \"server_ip\": \"10.77.0.2\", \"stagebox_node\": \"sb-a\"}\n",
       .expected = kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text != nullptr) {
      ASSERT_TRUE(write_file(system_file, c.text));
    }
    EXPECT_EQ(update_driver_config(system_file, set_channels_128), DriverConfigUpdate::kDone);
    EXPECT_EQ(load_driver_config(system_file), c.expected);
    // An update rewrites the file in the full template form, even when the input was a single line
    // with three keys.
    EXPECT_EQ(read_file(system_file), format_driver_config_text(c.expected));
    ::unlink(system_file.c_str());
  }
}

TEST_F(ConfigFiles, UpdateWithNothingToWriteLeavesTheFileAlone) {
  // Deliberately not in template form, so even a rewrite with the same settings would change the
  // bytes and be caught.
  const std::string text = "{\"channel_count\": 128}";
  ASSERT_TRUE(write_file(system_file, text));
  EXPECT_EQ(update_driver_config(system_file, [](DriverConfig&) { return false; }), DriverConfigUpdate::kDone);
  EXPECT_EQ(read_file(system_file), text);
}

TEST_F(ConfigFiles, UpdateThatCannotWriteSaysSoAndLeavesTheOldFile) {
  ASSERT_TRUE(save_driver_config(DriverConfig{}, system_file));
  const std::string before = read_file(system_file);
  const std::string under_file = system_file + "/driver_config.json";
  std::string error;
  // kNotWritten, as opposed to kRefused, means the write failed; here a regular file stands where
  // the path needs a folder.
  EXPECT_EQ(update_driver_config(under_file, set_channels_128, &error), DriverConfigUpdate::kNotWritten);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(read_file(system_file), before);
}

TEST(DriverConfigText, WholeTextTable) {
  struct Case {
    const char* name;
    std::string text;
    bool whole;
  };
  // Blank text counts as whole, in line with updates that treat a blank file as defaults. The NUL
  // case has length 14: 13 visible characters plus the NUL, which would be lost without the
  // explicit length.
  const Case cases[] = {
      {.name = "template", .text = kDefaultText, .whole = true},
      {.name = "one line", .text = "{\"mtu\": 9000}", .whole = true},
      {.name = "blank", .text = " \r\n", .whole = true},
      {.name = "cut off", .text = "{\n  \"mtu\": 9000,\n", .whole = false},
      {.name = "no opening brace", .text = "\"mtu\": 9000}", .whole = false},
      {.name = "NUL byte", .text = std::string("{\"mtu\": 9000}\0", 14), .whole = false},
      {.name = "foreign text", .text = "mtu=9000\n", .whole = false},
  };
  for (const Case& c : cases) EXPECT_EQ(kel::driver::driver_config_text_is_whole(c.text), c.whole) << c.name;
}

}  // namespace
