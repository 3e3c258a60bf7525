// Box module commands over ssh against a real sshd in the peer namespace (10.77.0.2) whose forced
// command is kel-box-shell with its own module store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>

#include "modules/sshsig.h"
#include "panel/flash/flash_platform.h"
#include "panel/flash/process_runner.h"
#include "panel/modules/box_commands.h"
#include "tests/modules/support/module_package_writer.h"
#include "tests/modules/support/ssh_keygen_fixture.h"
#include "tests/support/box_ssh_rig.h"
#include "tests/support/temp_dir.h"

namespace box_modules_e2etest {

namespace km = kel::driver::modules;
namespace kf = kel::driver::flash;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBoxShell = std::string(KEL_BUILD_DIR) + "/tools/kel-box-shell";
const std::string kIp = kel::test::BoxSshRig::kBoxIp;

// Fixture that connects the panel's box commands to a live sshd. SetUp prepares the directories,
// both platform tables and the signing key. A test must then call start with its fault switches
// before it sends the first command.
class BoxModules : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<kel::test::PeerNamespace>();
    const std::string reason = kel::test::BoxSshRig::unavailable_reason(*peer_);
    // GTEST_SKIP returns from SetUp, so rig_ stays null and the test body does not run. TearDown
    // still runs, which is fine because it touches only the flashing table.
    if (!reason.empty()) GTEST_SKIP() << reason;
    ::mkdir(dir_.file("rig").c_str(), 0700);
    ::mkdir(dir_.file("tmp").c_str(), 0700);
    rig_ = std::make_unique<kel::test::BoxSshRig>(*peer_, dir_.file("rig"), kBoxShell);
    kf::Platform flash;
    flash.ssh_path = "/usr/bin/ssh";
    // The key path is read once, here, so the callable does not need rig_ later.
    flash.update_key_path = [key = rig_->update_key()] { return key; };
    flash.temp_dir = dir_.file("tmp");
    // This table is global and supplies the ssh client path and key for the argument lists, so it
    // has to be set before a command runs; platform_ is passed with each call instead.
    kf::set_platform(flash);
    platform_.run = kf::run_process;
    platform_.run_within = kf::run_process_within;
    platform_.temp_dir = dir_.file("tmp");
    ASSERT_TRUE(keys_.make_key("builder", "ed25519"));
    // One allowed_signers entry, principal first and then the key. start passes the file to the
    // box shell, which needs it to accept packages signed by builder.
    signers_ = keys_.put("allowed_signers", "builder " + keys_.key_fields("builder") + "\n");
    ::chmod(keys_.dir().c_str(), 0755);
  }
  // The global table outlives the fixture; without this reset a later test in the same process
  // would see this test's paths.
  void TearDown() override { kf::set_platform(kf::Platform{}); }

  // Can be called again in one test to change the faults, as BoxFaults does; modules installed
  // earlier stay in the box's store. A failed ASSERT_TRUE leaves only this function, not the
  // calling test.
  void start(std::vector<std::string> faults) {
    std::vector<std::string> args = {"--signers", signers_, "--platform", "linux-x86_64", "--sdk", "1.2.0"};
    args.insert(args.end(), faults.begin(), faults.end());
    std::string error;
    ASSERT_TRUE(rig_->start(args, &error)) << error;
  }

  // A package with a box part, signed by the builder key, at dir/<version>.kelmod.
  std::string package(const std::string& version) {
    kel::test::TestModule m;
    m.version = version;
    // The box part names the same platform that start passes with --platform. The install test
    // also expects has_mixer_parts, so the second part has to stay.
    m.parts = {kel::test::TestPart("box", "protocol", "parts/box/proto.sh", "linux-x86_64"), kel::test::TestPart()};
    // An ssh signature is bound to its namespace, so one made under another namespace would not
    // verify.
    m.sign = [this](const std::string& list) { return keys_.sign("builder", list, kel::modules::kModuleNamespace); };
    const std::string path = dir_.file(version + ".kelmod");
    // ASSERT_TRUE cannot be used here because it needs a function that returns void.
    EXPECT_TRUE(kel::test::write_module_package(path, m));
    return path;
  }

  // in is the path of a file for standard input, not its content; the empty default is for
  // commands that take none.
  km::BoxCommandResult run(const std::string& command, const std::string& in = "",
                           std::chrono::milliseconds limit = km::kBoxModuleCommandLimit) {
    return km::run_box_command(platform_, kIp, command, in, limit);
  }

  kel::test::TempDir dir_;
  // Members are built in declaration order: home_ needs dir_, and env_home_ needs home_, so these
  // lines must not be swapped.
  std::string home_ = dir_.file("home");
  kel::test::ScopedEnv env_home_{"HOME", home_.c_str()};
  kel::test::ScopedEnv env_xdg_{"XDG_CONFIG_HOME", nullptr};
  // Declared before rig_ so that it is destroyed after the rig, which is built on this namespace.
  std::unique_ptr<kel::test::PeerNamespace> peer_;
  std::unique_ptr<kel::test::BoxSshRig> rig_;
  kel::test::SshKeygenFixture keys_;
  std::string signers_;
  km::Platform platform_;
};

TEST_F(BoxModules, InstallConfigureAndEveryAction) {
  start({});
  km::BoxInventory inv = km::query_box_modules(platform_, kIp);
  ASSERT_EQ(inv.state, "ok") << inv.detail << rig_->server_log();
  EXPECT_EQ(inv.sdk, "1.2.0");
  EXPECT_EQ(inv.platform, "linux-x86_64");
  EXPECT_TRUE(inv.modules.empty());

  const km::BoxCommandResult installed = run("module-install", package("1.0.0"), km::kBoxModuleInstallLimit);
  // ok on the result only says that a reply was read; the box's own verdict is the ok member
  // inside reply, so both are checked.
  ASSERT_TRUE(installed.ok) << installed.detail;
  EXPECT_EQ(installed.reply["ok"], true) << installed.reply.dump();
  EXPECT_EQ(installed.reply["outcome"], "installed");
  // Installing over 1.0.0 makes it the previous version, which the rollback below returns to.
  ASSERT_TRUE(run("module-install", package("1.1.0"), km::kBoxModuleInstallLimit).reply.value("ok", false));
  inv = km::query_box_modules(platform_, kIp);
  ASSERT_EQ(inv.modules.count("org.example.eq"), 1u);
  EXPECT_EQ(inv.modules["org.example.eq"].version, "1.1.0");
  EXPECT_EQ(inv.modules["org.example.eq"].previous_version, "1.0.0");
  EXPECT_TRUE(inv.modules["org.example.eq"].has_mixer_parts);

  // The private key _disabled_reason is pushed on purpose: module-config-get must return it, while
  // the inventory's config must leave it out.
  EXPECT_TRUE(km::push_peer_config(platform_, kIp, "org.example.eq", {{"gain", 3}, {"_disabled_reason", "x"}}));
  const km::BoxCommandResult config = run("module-config-get org.example.eq");
  ASSERT_TRUE(config.ok) << config.detail;
  EXPECT_EQ(config.reply["config"], nlohmann::json({{"gain", 3}, {"_disabled_reason", "x"}}));
  inv = km::query_box_modules(platform_, kIp);
  EXPECT_EQ(inv.modules["org.example.eq"].config, nlohmann::json({{"gain", 3}}));

  EXPECT_TRUE(run("module-disable org.example.eq").reply.value("ok", false));
  EXPECT_FALSE(km::query_box_modules(platform_, kIp).modules["org.example.eq"].enabled);
  EXPECT_TRUE(run("module-enable org.example.eq").reply.value("ok", false));
  EXPECT_TRUE(run("module-rollback org.example.eq").reply.value("ok", false));
  EXPECT_EQ(km::query_box_modules(platform_, kIp).modules["org.example.eq"].version, "1.0.0");
  EXPECT_TRUE(run("module-remove org.example.eq").reply.value("ok", false));
  EXPECT_TRUE(km::query_box_modules(platform_, kIp).modules.empty());
  // The module is gone, so the box refuses. The exchange itself still succeeds, hence ok is true
  // on the result and false in the reply.
  const km::BoxCommandResult refused = run("module-rollback org.example.eq");
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.reply["ok"], false);
  EXPECT_TRUE(refused.reply["error"].is_string());
}

TEST_F(BoxModules, AConfigurationReadAndAJobCommandAtOnceGetTheirOwnOutputs) {
  start({});
  ASSERT_TRUE(run("module-install", package("1.0.0"), km::kBoxModuleInstallLimit).reply.value("ok", false));
  km::BoxInventory inv;
  // Both commands overlap on one platform_ and one temporary directory. If they shared an output
  // file, one would read the other's reply: a list without config, or a configuration without
  // modules.
  std::thread job([&] { inv = km::query_box_modules(platform_, kIp); });
  const km::BoxCommandResult read = run("module-config-get org.example.eq", "", km::kBoxConfigReadLimit);
  // inv is written by the other thread and may be read only after this join.
  job.join();
  EXPECT_EQ(inv.state, "ok") << inv.detail;
  EXPECT_EQ(inv.modules.count("org.example.eq"), 1u);
  ASSERT_TRUE(read.ok) << read.detail;
  EXPECT_TRUE(read.reply.contains("config")) << read.reply.dump();
}

TEST_F(BoxModules, BoxFaults) {
  start({"--no-modules"});
  km::BoxInventory inv = km::query_box_modules(platform_, kIp);
  EXPECT_EQ(inv.state, "unsupported");
  EXPECT_NE(inv.detail.find("без поддержки модулей"), std::string::npos);

  start({"--refuse", "module-list"});
  inv = km::query_box_modules(platform_, kIp);
  // The box answered, but a reply with ok false gives the same state as no connection; only the
  // detail tells them apart.
  EXPECT_EQ(inv.state, "unreachable");
  EXPECT_NE(inv.detail.find("refused"), std::string::npos) << inv.detail;

  start({"--multiline"});
  // A reply spread over several lines has no single line with the whole object, so none is found.
  EXPECT_EQ(km::query_box_modules(platform_, kIp).state, "unreachable");

  // Extra output must not hide the reply line. These faults stay on for the install below as well.
  start({"--noise", "--flood"});
  inv = km::query_box_modules(platform_, kIp);
  EXPECT_EQ(inv.state, "ok") << inv.detail;

  ASSERT_TRUE(run("module-install", package("1.0.0"), km::kBoxModuleInstallLimit).reply.value("ok", false));
  // The module has to be in the store before this restart, because the next two faults are checked
  // on its list entry.
  start({"--wrong-types"});
  inv = km::query_box_modules(platform_, kIp);
  ASSERT_EQ(inv.state, "ok") << inv.detail;
  EXPECT_EQ(inv.sdk, "");
  EXPECT_EQ(inv.modules["org.example.eq"].version, "");
  EXPECT_TRUE(inv.modules["org.example.eq"].enabled);

  start({"--bad-utf8"});
  inv = km::query_box_modules(platform_, kIp);
  ASSERT_EQ(inv.state, "ok") << inv.detail;
  // rfind with position 0 tests the start of the text: two U+FFFD characters of three bytes each.
  EXPECT_EQ(inv.modules["org.example.eq"].name.rfind("\xEF\xBF\xBD\xEF\xBF\xBD", 0), 0u);
  // dump throws on invalid UTF-8 by default, so this shows that the name can be sent on as JSON.
  EXPECT_NO_THROW(nlohmann::json(inv.modules["org.example.eq"].name).dump());
}

TEST_F(BoxModules, AHangingCommandEndsAtItsTimeLimit) {
  start({"--hang", "module-list", "--hang-seconds", "60"});
  const auto begin = Clock::now();
  const km::BoxCommandResult r = run("module-list", "", 2s);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.state, "unreachable");
  // The box hangs for 60 seconds and the caller allows 2. A bound of 20 leaves room for a slow
  // machine and still proves that the limit ended the command, not the box.
  EXPECT_LT(Clock::now() - begin, 20s);
}

}  // namespace box_modules_e2etest
