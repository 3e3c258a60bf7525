/*
 * Runs jobs through the shared module state and reads the outcome back from the status document. A
 * job body works beside the test's thread, reports with set_stage and finish_job, and the tests
 * see it through status(). Platform table and job state are process-wide, so the fixture resets
 * them before and after each manager test. The factory tests at the end use none of that state and
 * call their functions directly.
 */
#include "panel/modules/modules_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <vector>

#include "modules/sshsig.h"
#include "panel/modules/module_platform.h"
#include "panel/modules/panel_verifier.h"
#include "panel/modules/public_config.h"
#include "tests/modules/support/ssh_keygen_fixture.h"
#include "tests/panel/modules/modules_fixture.h"

namespace kel::driver::modules {
namespace {

using nlohmann::json;

class ModuleManagerState : public ModulesFixture {};

TEST_F(ModuleManagerState, SecondJobIsRefusedAndLeavesTheRunningJobAlone) {
  // The body blocks on this promise, so the first job is still running when the second start is
  // tried. If an assertion leaves the test early, destroying the promise also wakes the waiting
  // body, and TearDown does not sit out its 60 seconds.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  ASSERT_TRUE(start_job("scan", [gate] {
    set_stage("scan_read");
    gate.wait();
    finish_job("", "scan_done");
  }));
  // start_job can return before the body has set its stage; without this wait the comparison below
  // could still see an empty stage.
  ASSERT_TRUE(test::wait_for([] { return status()["job"]["stage"] == "scan_read"; }, std::chrono::seconds(30)));
  // The refused body would have left "install_done" as message; kind "scan" and the empty message
  // show that it neither ran nor replaced the job's fields.
  EXPECT_FALSE(start_job("install", [] { finish_job("", "install_done"); }));
  json job = status()["job"];
  EXPECT_EQ(job, json({{"running", true}, {"kind", "scan"}, {"stage", "scan_read"}, {"error", ""}, {"message", ""}}));
  release.set_value();
  ASSERT_TRUE(wait_idle());
  job = status()["job"];
  // Finishing changes only running and message; the last stage stays readable afterwards.
  EXPECT_EQ(job, json({{"running", false}, {"kind", "scan"}, {"stage", "scan_read"}, {"error", ""},
                       {"message", "scan_done"}}));

  // A new job clears stage, error and message but keeps mount, scan and results.
  {
    // Direct writes take the lock that also guards the running flag in wait_idle, and the block
    // returns it before the next job starts.
    auto& s = modules_state();
    std::lock_guard<std::mutex> g(s.lock);
    s.mount = "/m";
    s.results.push_back(1);
  }
  std::promise<void> second;
  std::shared_future<void> gate2 = second.get_future().share();
  ASSERT_TRUE(start_job("refresh", [gate2] {
    gate2.wait();
    finish_job("", "scan_done");
  }));
  // gate2 still holds the job here, so an empty message means it was cleared at the start and not
  // yet written by finish_job.
  const json doc = status();
  EXPECT_EQ(doc["job"]["stage"], "");
  EXPECT_EQ(doc["job"]["message"], "");
  EXPECT_EQ(doc["mount"], "/m");
  EXPECT_EQ(doc["results"], json::array({1}));
  // Lets TearDown's wait_idle see the job end before the state is reset.
  second.set_value();
}

TEST_F(ModuleManagerState, ThrowingBodyEndsAsInternalError) {
  // The runner turns the exception into the job's error, a fixed prefix plus what(), so "x" ends
  // up after the colon.
  ASSERT_TRUE(start_job("scan", [] { throw std::runtime_error("x"); }));
  ASSERT_TRUE(wait_idle());
  const json job = status()["job"];
  EXPECT_EQ(job["error"], "внутренняя ошибка: x");
  EXPECT_EQ(job["message"], "");
  // A second start succeeds only if the throwing job also gave up its running flag.
  EXPECT_TRUE(start_job("scan", [] { finish_job("", "ok"); }));
}

TEST_F(ModuleManagerState, FreshStateAndMixerFlagFromTheTable) {
  json doc = status();
  EXPECT_EQ(doc["job"], json({{"running", false}, {"kind", ""}, {"stage", ""}, {"error", ""}, {"message", ""}}));
  EXPECT_EQ(doc["mount"], "");
  EXPECT_EQ(doc["packages"], json::array());
  EXPECT_EQ(doc["boxes"], json::array());
  EXPECT_EQ(doc["results"], json::array());
  // The sdk version is known without a platform table, while enabled and platform depend on one.
  EXPECT_EQ(doc["mixer"], json({{"enabled", false}, {"sdk", "1.2.0"}, {"platform", ""}, {"modules", json::array()}}));
  set_platform(platform());
  doc = status();
  EXPECT_TRUE(doc["mixer"]["enabled"]);
  EXPECT_EQ(doc["mixer"]["platform"], "macos-x86_64");
  Platform no_mixer = platform();
  // enabled follows the mixer root alone: clearing it turns the mixer off although the table stays
  // installed.
  no_mixer.mixer_root.clear();
  set_platform(no_mixer);
  EXPECT_FALSE(status()["mixer"]["enabled"]);
  EXPECT_TRUE(installed_platform().has_value());
  reset_for_test();
  EXPECT_FALSE(installed_platform().has_value());
}

TEST_F(ModuleManagerState, TheStoreIsShownBeforeTheFirstScan) {
  install_on_mixer(module("org.example.eq", "1.2.0"));
  std::string error;
  // "_user_disabled" is stored beside the ordinary settings. It yields the state "disabled" and is
  // left out of the shown config, so {"gain":2,"_user_disabled":true} appears as {"gain":2}.
  ASSERT_TRUE(store().set_config("org.example.eq", "{\"gain\":2,\"_user_disabled\":true}", &error)) << error;
  set_platform(platform());
  const json modules = status()["mixer"]["modules"];
  ASSERT_EQ(modules.size(), 1u) << modules;
  EXPECT_EQ(modules[0]["id"], "org.example.eq");
  EXPECT_EQ(modules[0]["version"], "1.2.0");
  EXPECT_EQ(modules[0]["state"], "disabled");
  EXPECT_EQ(modules[0]["config"], json({{"gain", 2}}));
  // A table without a mixer root shows no mixer modules.
  Platform no_mixer = platform();
  no_mixer.mixer_root.clear();
  set_platform(no_mixer);
  EXPECT_EQ(status()["mixer"]["modules"], json::array());
}

TEST(ModuleFactories, DefaultMixerRoot) {
  EXPECT_EQ(default_mixer_root("/Users/a"), "/Users/a/.kelvane-audio/modules");
  // A trailing slash is not doubled, and a home of "/" keeps its single one.
  EXPECT_EQ(default_mixer_root("/Users/a/"), "/Users/a/.kelvane-audio/modules");
  EXPECT_EQ(default_mixer_root("/"), "/.kelvane-audio/modules");
}

TEST(ModuleFactories, PanelVerifierWithoutSignersFileRefusesEverything) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.file("folder"));
  // An empty path, a missing file and a folder all count as having no signers file.
  for (const std::string& signers : {std::string(), dir.file("missing"), dir.file("folder")}) {
    const auto verifier = make_panel_verifier(nullptr, "/usr/bin/ssh-keygen", signers, dir.path());
    std::string signer = "kept", error;
    EXPECT_FALSE(verifier("data", "sig", &signer, &error)) << signers;
    EXPECT_EQ(error, kNoSignersText);
    EXPECT_EQ(signer, "kept");
  }
}

TEST(ModuleFactories, PanelVerifierRunsSshKeygenWithinTheShortLimit) {
  test::SshKeygenFixture keys;
  ASSERT_TRUE(keys.make_key("builder", "ecdsa"));
  const std::string sig = keys.sign("builder", "list\n", kel::modules::kModuleNamespace);
  ASSERT_FALSE(sig.empty());
  const std::string signers = keys.put("allowed", "builder " + keys.key_fields("builder") + "\n");
  std::vector<std::chrono::milliseconds> limits;
  const auto verifier = make_panel_verifier(
      [&limits](const std::vector<std::string>&, const std::string&, const std::string&,
                std::chrono::milliseconds limit) {
        // The signature and signers line are real, so the refusal comes from the -1. The single
        // recorded limit also shows that a failed run is not repeated.
        limits.push_back(limit);
        return -1;  // as if the run was ended at its limit
      },
      "/usr/bin/ssh-keygen", signers, keys.dir());
  std::string signer, error;
  EXPECT_FALSE(verifier("list\n", sig, &signer, &error));
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0], std::chrono::milliseconds(std::chrono::seconds(10)));
}

TEST(ModuleFactories, PublicConfigDropsThePrivateKeys) {
  // Anything but an object becomes {} instead of being passed through; in an object the keys with
  // a leading underscore are dropped.
  EXPECT_EQ(public_config(json::array({1})), json::object());
  EXPECT_EQ(public_config("text"), json::object());
  EXPECT_EQ(public_config(json({{"_user_disabled", true}, {"_disabled_reason", "x"}, {"gain", 2}})),
            json({{"gain", 2}}));
}

}  // namespace
}  // namespace kel::driver::modules
