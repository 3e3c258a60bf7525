/*
 * Runs the panel's module jobs (scan, install, configuration and actions) against a mixer store
 * and fake boxes in a temporary folder. A test puts packages into pkgs/, sets a platform, starts a
 * job, waits until it is idle and then reads the outcome from the status() document. A scan has to
 * come before an install, because the install follows the plan the scan stored. The mixer's
 * reloads are counted in log_, and FakeBoxes keeps the commands sent to boxes. Two tables also
 * check the atomic file write and the rule that turns a box's reply into an error text.
 */
#include "panel/modules/module_change_jobs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "panel/modules/scan_jobs.h"
#include "panel/modules/write_file_atomic.h"
#include "tests/panel/modules/fake_boxes.h"
#include "tests/panel/modules/modules_fixture.h"

namespace kel::driver::modules {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(WriteFileAtomic, Table) {
  test::TempDir dir;
  fs::create_directories(dir.file("folder"));
  ASSERT_TRUE(test::write_file(dir.file("old"), "old"));
  struct Case {
    std::string path;
    bool ok;
    std::string error_prefix;
    int err;
    std::string content;  // what the path holds afterwards ("" when not a file)
  };
  // The cases run in order on one folder: "old" is first replaced and then, still a plain file,
  // serves as a parent that cannot hold children. In the last row err 0 only means that no
  // particular code is expected; the loop still requires a non-zero one.
  const Case cases[] = {
      {"", false, "путь к файлу не задан", EINVAL, ""},
      {dir.file("a/b/c.json"), true, "", 0, "data"},
      {dir.file("old"), true, "", 0, "data"},
      {dir.file("folder"), false, "не заменить целевой файл: ", EISDIR, ""},
      {dir.file("old/child"), false, "не создать временный файл: ", ENOTDIR, ""},
      {dir.file("old/x/child"), false, "не создать каталог для файла: ", 0, ""},
  };
  for (const Case& c : cases) {
    // Both outputs start with leftover values, so the checks show that a success clears the text
    // and sets the code to 0.
    std::string error = "stale";
    int err = -1;
    EXPECT_EQ(write_file_atomic(c.path, "data", 4, &error, 0644, &err), c.ok) << c.path;
    EXPECT_EQ(error.substr(0, c.error_prefix.size()), c.error_prefix) << c.path;
    if (c.ok) {
      EXPECT_TRUE(error.empty());
    }
    if (c.err != 0 || c.ok) {
      EXPECT_EQ(err, c.err) << c.path;
    }
    if (!c.ok) {
      EXPECT_NE(err, 0) << c.path;
    }
    if (!c.content.empty()) {
      EXPECT_EQ(test::read_file(c.path), c.content);
    }
  }
  // This is the 0644 passed in the call: read and write for the owner, read for the group and
  // others.
  EXPECT_EQ(fs::status(dir.file("a/b/c.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // No temporary sibling is left behind, whatever happened.
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
}

class ModuleJobs : public ModulesFixture {
 protected:
  // Scans pkgs/ as the picked folder and stores the result.
  void scan_packages() {
    // Sets the plain platform again on each call, so box tests use scan_now() instead to keep the
    // one they have set.
    set_platform(platform());
    ASSERT_TRUE(start_job("scan", [this] { scan_job(dir_.file("pkgs")); }));
    ASSERT_TRUE(wait_idle());
  }
  void run(const std::string& kind, std::function<void()> body) {
    // Returning only when the job is idle lets a test read status() as the final result and start
    // the next job at once.
    ASSERT_TRUE(start_job(kind, std::move(body)));
    ASSERT_TRUE(wait_idle());
  }
};

// One module is new and the other goes from 1.0.0 to 1.1.0; the plan calls both "install". The
// mixer is reloaded once for the whole job, not once for each package.
TEST_F(ModuleJobs, TwoMixerPackagesGiveTwoEntriesAndOneReload) {
  install_on_mixer(module("org.example.b", "1.0.0"));
  package(module("org.example.a", "1.0.0"), "a.kelmod");
  package(module("org.example.b", "1.1.0"), "b.kelmod");
  scan_packages();
  json doc = status();
  ASSERT_EQ(doc["packages"].size(), 2u);
  EXPECT_EQ(doc["packages"][0]["plan"]["mixer"], "install");
  EXPECT_EQ(doc["packages"][1]["plan"]["mixer"], "install");

  run("install", install_job);
  doc = status();
  EXPECT_EQ(doc["job"]["message"], "install_done");
  EXPECT_EQ(doc["job"]["error"], "");
  ASSERT_EQ(doc["results"].size(), 2u);
  EXPECT_EQ(doc["results"][0], json({{"file", "a.kelmod"}, {"id", "org.example.a"}, {"version", "1.0.0"},
                                     {"target", "mixer"}, {"ok", true}, {"outcome", "installed"}}));
  EXPECT_EQ(doc["results"][1]["outcome"], "installed");
  EXPECT_EQ(log_->reloads, 1);
  // The install ends with a fresh look at the mixer and the boxes, which is why the plan below
  // already says "same" without another scan.
  EXPECT_EQ(doc["job"]["stage"], "scan_boxes");
  EXPECT_EQ(doc["packages"][0]["plan"]["mixer"], "same");
  EXPECT_EQ(doc["mixer"]["modules"].size(), 2u);

  // Nothing planned: no entries, no reload, still done.
  run("install", install_job);
  doc = status();
  EXPECT_EQ(doc["results"], json::array());
  EXPECT_EQ(doc["job"]["message"], "install_done");
  EXPECT_EQ(log_->reloads, 1);
}

TEST_F(ModuleJobs, FailedReloadIsRecorded) {
  log_->reload_error = "сервер микшера вернул ошибку при перезагрузке модулей";
  package(module("org.example.a", "1.0.0"), "a.kelmod");
  scan_packages();
  run("install", install_job);
  const json doc = status();
  // The first entry is the installation and the second the failed reload, which is recorded by
  // itself and leaves the job's message at "install_done".
  ASSERT_EQ(doc["results"].size(), 2u);
  EXPECT_EQ(doc["results"][1], json({{"target", "mixer"}, {"action", "reload"}, {"ok", false},
                                     {"error", "сервер микшера вернул ошибку при перезагрузке модулей"}}));
  EXPECT_EQ(doc["job"]["message"], "install_done");
}

TEST_F(ModuleJobs, ConfigurationOfADisabledMixerModuleKeepsItDisabled) {
  install_on_mixer(module("org.example.a", "1.0.0"));
  set_platform(platform());
  std::string error;
  // Done on the store directly and not through a job, so it adds no result entry and no reload to
  // the counts below.
  ASSERT_TRUE(store().set_enabled("org.example.a", false, &error)) << error;
  run("config", [] { config_job({.id = "org.example.a", .target = "mixer", .ip = ""}, "{\"gain\":2}\n"); });
  json doc = status();
  EXPECT_EQ(doc["job"]["message"], "config_done");
  EXPECT_EQ(doc["results"].back(), json({{"id", "org.example.a"}, {"target", "mixer"}, {"action", "config"},
                                         {"ok", true}, {"error", ""}}));
  EXPECT_FALSE(store().is_enabled("org.example.a"));
  EXPECT_EQ(doc["mixer"]["modules"][0]["state"], "disabled");
  EXPECT_EQ(doc["mixer"]["modules"][0]["config"], json({{"gain", 2}}));
  // The new configuration causes a reload even though the module is disabled.
  EXPECT_EQ(log_->reloads, 1);

  run("enable", [] { action_job("enable", {.id = "org.example.a", .target = "mixer", .ip = ""}); });
  doc = status();
  EXPECT_EQ(doc["job"]["message"], "enable_done");
  EXPECT_EQ(doc["mixer"]["modules"][0]["state"], "active");
  EXPECT_EQ(doc["mixer"]["modules"][0]["config"], json({{"gain", 2}}));
  EXPECT_EQ(doc["results"].size(), 2u);  // configuration and action entries accumulate
}

TEST_F(ModuleJobs, MixerActionsAndTheirFailures) {
  install_on_mixer(module("org.example.a", "1.0.0"));
  // The second version gives the rollback something to return from: 1.1.0 goes back to 1.0.0.
  install_on_mixer(module("org.example.a", "1.1.0"));
  set_platform(platform());
  run("rollback", [] { action_job("rollback", {.id = "org.example.a", .target = "mixer", .ip = ""}); });
  json doc = status();
  EXPECT_EQ(doc["job"]["message"], "rollback_done");
  EXPECT_EQ(doc["mixer"]["modules"][0]["version"], "1.0.0");
  run("remove", [] { action_job("remove", {.id = "org.example.a", .target = "mixer", .ip = ""}); });
  EXPECT_EQ(status()["mixer"]["modules"], json::array());
  // The module is already gone, so this removal fails. The message stays empty, and the same text
  // appears as the job's error and in its result entry.
  run("remove", [] { action_job("remove", {.id = "org.example.a", .target = "mixer", .ip = ""}); });
  doc = status();
  EXPECT_EQ(doc["job"]["message"], "");
  EXPECT_NE(doc["job"]["error"], "");
  EXPECT_EQ(doc["results"].back()["ok"], false);
  EXPECT_EQ(doc["results"].back()["error"], doc["job"]["error"]);
  // One reload for the rollback and one for the first removal; the failed removal causes none.
  EXPECT_EQ(log_->reloads, 2);
}

TEST_F(ModuleJobs, RunningConfigurationIsWrittenOnlyIntoAnExistingModuleFolder) {
  Platform p = platform();
  p.runtime_root = dir_.file("runtime");
  std::string error;
  // A module without a runtime folder is not an error: nothing is written and no folder is
  // created.
  update_running_config(p, "org.example.a", "{}\n", &error);
  EXPECT_TRUE(error.empty());
  EXPECT_FALSE(fs::exists(dir_.file("runtime")));
  fs::create_directories(dir_.file("runtime/org.example.a"));
  update_running_config(p, "org.example.a", "{\"a\":1}\n", &error);
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(test::read_file(dir_.file("runtime/org.example.a/config.json")), "{\"a\":1}\n");
  // A folder in the place of config.json makes the final replacement fail, and the text from
  // write_file_atomic comes through.
  fs::create_directories(dir_.file("runtime/org.example.b/config.json"));
  update_running_config(p, "org.example.b", "{}\n", &error);
  EXPECT_EQ(error.rfind("не заменить целевой файл: ", 0), 0u) << error;
}

class BoxJobs : public ModuleJobs {
 protected:
  void SetUp() override {
    ModuleJobs::SetUp();
    FakeBoxes::set_ssh_table();
  }
  // Puts the fake boxes behind the platform. Without a known function every address counts as
  // known. The addresses are captured by value because the platform keeps using them after this
  // call returns.
  void use_boxes(std::vector<std::string> ips, std::function<bool(const std::string&)> known = nullptr) {
    Platform p = platform();
    p.run = boxes_->runner(boxes_);
    p.box_ips = [ips] { return ips; };
    p.box_ip_known = known ? known : [](const std::string&) { return true; };
    set_platform(p);
  }
  void scan_now() {
    ASSERT_TRUE(start_job("scan", [this] { scan_job(dir_.file("pkgs")); }));
    ASSERT_TRUE(wait_idle());
  }
  int count(const std::string& word) {
    int n = 0;
    // A match at position 0 means that the command starts with the word, so commands with
    // arguments are counted too.
    for (const auto& c : boxes_->commands()) n += c.command.rfind(word, 0) == 0;
    return n;
  }
  std::shared_ptr<FakeBoxes> boxes_ = std::make_shared<FakeBoxes>();
};

// With a box part only, a package plans nothing for the mixer, and the results hold box entries
// alone.
const test::TestPart kBoxOnly{"box", "protocol", "parts/box/bin/run", "linux-arm64"};

// The first box refuses and the second still gets its package. The refusal appears in that box's
// entry and turns the message into "install_partial", while the job's own error stays empty.
TEST_F(BoxJobs, RefusalMakesThePartialOutcomeWithAnEmptyJobError) {
  FakeBox refusing;
  refusing.install_error = "нет места на карте";
  boxes_->add("10.77.0.2", refusing);
  boxes_->add("10.77.0.4", FakeBox{});
  use_boxes({"10.77.0.2", "10.77.0.4"});
  package(module("org.example.a", "1.0.0", {kBoxOnly}), "a.kelmod");
  scan_now();
  run("install", install_job);
  const json doc = status();
  EXPECT_EQ(doc["job"]["message"], "install_partial");
  EXPECT_EQ(doc["job"]["error"], "");
  ASSERT_EQ(doc["results"].size(), 2u);
  EXPECT_EQ(doc["results"][0], json({{"file", "a.kelmod"}, {"id", "org.example.a"}, {"version", "1.0.0"},
                                     {"target", "10.77.0.2"}, {"ok", false}, {"error", "нет места на карте"}}));
  EXPECT_EQ(doc["results"][1]["outcome"], "installed");
  // What was sent is a private copy of the package, removed afterwards.
  const auto commands = boxes_->commands();
  for (const auto& c : commands) {
    if (c.command == "module-install") {
      EXPECT_EQ(c.input, test::read_file(dir_.file("pkgs/a.kelmod")));
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("tmp"))) ADD_FAILURE() << e.path();
}

TEST_F(BoxJobs, ForgottenBoxIsSkipped) {
  boxes_->add("10.77.0.2", FakeBox{});
  // box_ips still lists the address but box_ip_known denies it, so nothing is sent. A skipped box
  // is no failure: the results are empty and the message is "install_done".
  use_boxes({"10.77.0.2"}, [](const std::string&) { return false; });
  package(module("org.example.a", "1.0.0", {kBoxOnly}), "a.kelmod");
  scan_now();
  run("install", install_job);
  EXPECT_EQ(status()["job"]["message"], "install_done");
  EXPECT_EQ(status()["results"], json::array());
  EXPECT_EQ(count("module-install"), 0);
}

TEST_F(BoxJobs, PackageReplacedAfterTheScanIsNotSent) {
  boxes_->add("10.77.0.2", FakeBox{});
  use_boxes({"10.77.0.2"});
  package(module("org.example.a", "1.0.0", {kBoxOnly}), "a.kelmod");
  scan_now();
  test::TestModule other = module("org.example.a", "1.0.0", {kBoxOnly});
  // The id and version stay the same and only the content differs, so the change cannot be noticed
  // from those two.
  other.extra = {{"parts/box/extra.txt", "more"}};
  package(other, "a.kelmod");
  run("install", install_job);
  json doc = status();
  EXPECT_EQ(doc["job"]["message"], "install_partial");
  EXPECT_EQ(doc["results"][0]["error"], kPackageChangedText);
  EXPECT_EQ(count("module-install"), 0);

  test::write_file(dir_.file("pkgs/a.kelmod"), "garbage");
  scan_now();  // the broken file is now planned "invalid"; put the good one back behind the scan
  package(module("org.example.a", "1.0.0", {kBoxOnly}), "a.kelmod");
  scan_now();
  // This time the file is broken after a good scan. The entry must carry some error, with no fixed
  // text expected, and again nothing reaches the box.
  test::write_file(dir_.file("pkgs/a.kelmod"), "garbage");
  run("install", install_job);
  doc = status();
  EXPECT_EQ(doc["results"][0]["ok"], false);
  EXPECT_NE(doc["results"][0]["error"], "");
  EXPECT_EQ(count("module-install"), 0);
}

TEST_F(BoxJobs, BoxConfigurationKeepsThePrivateKeys) {
  FakeBox box;
  // The box already holds a key with a leading underscore, which the new configuration below does
  // not mention.
  box.modules["org.example.a"] = {{"version", "1.0.0"}, {"config", {{"_user_disabled", true}, {"gain", 1}}}};
  boxes_->add("10.77.0.2", box);
  use_boxes({"10.77.0.2"});
  scan_now();
  run("config", [] { config_job({.id = "org.example.a", .target = "box", .ip = "10.77.0.2"}, "{\"gain\":5}\n"); });
  json doc = status();
  EXPECT_EQ(doc["job"]["message"], "config_done");
  std::string sent;
  for (const auto& c : boxes_->commands()) {
    if (c.command == "module-config-set org.example.a") sent = c.input;
  }
  // The private key is taken over from the box's current configuration, while gain goes from 1 to
  // 5 as given.
  EXPECT_EQ(sent, "{\"_user_disabled\":true,\"gain\":5}\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("tmp/kel-modcfg-org.example.a.json")));
  // The module still counts as disabled, because _user_disabled survived the change.
  EXPECT_EQ(doc["boxes"][0]["modules"][0]["state"], "disabled");
  EXPECT_EQ(doc["results"].back(), json({{"id", "org.example.a"}, {"target", "10.77.0.2"}, {"action", "config"},
                                         {"ok", true}, {"error", ""}}));
}

TEST_F(BoxJobs, ActionOnASilentBoxFailsWithTheExitStatus) {
  use_boxes({"10.77.0.2"});
  // Starts from the platform that use_boxes has set and replaces only the runner, so the box stays
  // listed and known.
  Platform p = platform_snapshot();
  // Leaves an empty output file and returns 3, as a box that gives no reply; the status then
  // becomes the error text.
  p.run = [](const std::vector<std::string>&, const std::string&, const std::string& out) {
    test::write_file(out, "");
    return 3;
  };
  set_platform(p);
  run("disable", [] { action_job("disable", {.id = "org.example.a", .target = "box", .ip = "10.77.0.2"}); });
  const json doc = status();
  EXPECT_EQ(doc["job"]["error"], "код 3");
  EXPECT_EQ(doc["job"]["message"], "");
  EXPECT_EQ(doc["results"].back(), json({{"id", "org.example.a"}, {"target", "10.77.0.2"}, {"action", "disable"},
                                         {"ok", false}, {"error", "код 3"}}));
}

TEST(BoxErrorRule, Table) {
  struct Case {
    bool ok;
    json reply;
    std::string detail;
    std::string expect;
  };
  // An empty expect means success. The reply's ok must be the boolean true, so "yes" is a refusal.
  // The reply's error is used only if it is a non-empty string, otherwise a general text stands
  // in. When the command itself failed, the detail is used, or a general text if that is empty.
  const Case cases[] = {
      {true, {{"ok", true}}, "", ""},
      {true, {{"ok", false}, {"error", "нет места"}}, "", "нет места"},
      {true, {{"ok", "yes"}}, "", "коробка отказала"},
      {true, {{"ok", false}, {"error", ""}}, "", "коробка отказала"},
      {true, {{"ok", false}, {"error", 7}}, "", "коробка отказала"},
      {false, nullptr, "код 255", "код 255"},
      {false, nullptr, "", "коробка не ответила"},
  };
  for (const Case& c : cases) {
    BoxCommandResult r;
    r.ok = c.ok;
    r.reply = c.reply;
    r.detail = c.detail;
    std::string error;
    EXPECT_EQ(box_command_succeeded(r, &error), c.expect.empty()) << c.reply.dump();
    EXPECT_EQ(error, c.expect) << c.reply.dump();
  }
}

}  // namespace
}  // namespace kel::driver::modules
