/*
 * Scans package files, a mixer store in the scratch folder and simulated boxes, then checks the
 * plan word chosen for each target, "mixer" or a box address. A scan also acts outside its result:
 * it hands the boxes' versions to the mixer hook and rewrites a box's module config when the two
 * sides are out of step. The tests read those effects from log_ and boxes_. Store and boxes carry
 * over between the scans of one test, which lets a repeated scan show that nothing is sent twice.
 */
#include "panel/modules/scan_and_plan.h"

#include <gtest/gtest.h>

#include "tests/panel/modules/fake_boxes.h"
#include "tests/panel/modules/modules_fixture.h"

namespace kel::driver::modules {
namespace {

using nlohmann::json;
using test::TestPart;

// Used together, these two parts make a two-sided module whose plans depend on each other; used
// alone, each leaves the other side with "nothing" to install.
const TestPart kMixerPart{"mixer", "schemas", "parts/mix/schemas/"};
const TestPart kBoxPart{"box", "protocol", "parts/box/bin/run", "linux-arm64"};

class ScanAndPlan : public ModulesFixture {
 protected:
  // The base setup comes first because it resets the shared state and creates the folders; the
  // boxes' ssh table is put in place after that.
  void SetUp() override {
    ModulesFixture::SetUp();
    FakeBoxes::set_ssh_table();
  }

  // boxes_ decides how a box answers, box_ips which addresses the scan asks about, so a test has
  // to fill both. The list is captured by value and outlives this call inside the table.
  Platform with_boxes(std::vector<std::string> ips) {
    Platform p = platform();
    p.run = boxes_->runner(boxes_);
    p.box_ips = [ips] { return ips; };
    return p;
  }

  // An empty mount means no packages; mixer and boxes are still scanned, which the tests about
  // reasons and states rely on.
  ScanResult scan(const Platform& p, const std::string& mount) {
    ScanResult result;
    scan_and_plan(result, p, mount);
    return result;
  }

  std::shared_ptr<FakeBoxes> boxes_ = std::make_shared<FakeBoxes>();
};

TEST_F(ScanAndPlan, CrossNodePlans) {
  struct Case {
    const char* name;
    std::string mixer_has;  // installed version of x on the mixer, empty for none
    std::string box_sdk;
    std::string mixer_plan;
    std::string box_plan;
  };
  // The package is 1.1.0. Over mixer 1.0.0 it installs on both sides. A box with sdk 0.9.0, or
  // none, is "incompatible", and the mixer is held back with "version_mismatch" so the sides do
  // not part. With 1.2.0 on the mixer the package would be a step back there, so the box is held
  // back too.
  const Case cases[] = {
      {"both install", "1.0.0", "1.2.0", "install", "install"},
      {"box too old", "1.0.0", "0.9.0", "version_mismatch", "incompatible"},
      {"box without sdk", "", "", "version_mismatch", "incompatible"},
      {"mixer newer", "1.2.0", "1.2.0", "newer_installed", "version_mismatch"},
  };
  package(module("org.example.x", "1.1.0", {kMixerPart, kBoxPart}), "x.kelmod");
  for (const Case& c : cases) {
    // All cases share one store; without the wipe "box without sdk", which wants an empty mixer,
    // would find 1.0.0 left by the case before it.
    std::filesystem::remove_all(dir_.file("store"));
    if (!c.mixer_has.empty()) install_on_mixer(module("org.example.x", c.mixer_has, {kMixerPart, kBoxPart}));
    FakeBox box;
    box.sdk = c.box_sdk;
    // The address is the same in each case, so this box has to take the place of the previous one,
    // whose sdk would otherwise decide the plan.
    boxes_->add("10.77.0.2", box);
    const ScanResult r = scan(with_boxes({"10.77.0.2"}), dir_.file("pkgs"));
    ASSERT_EQ(r.packages.size(), 1u) << c.name;
    EXPECT_EQ(r.packages[0].plan, (std::map<std::string, std::string>{{"mixer", c.mixer_plan},
                                                                     {"10.77.0.2", c.box_plan}}))
        << c.name;
  }
}

TEST_F(ScanAndPlan, PartsDecideWhichTargetsGetNothing) {
  package(module("org.example.boxonly", "1.0.0", {kBoxPart}), "b.kelmod");
  package(module("org.example.mixonly", "1.0.0", {kMixerPart}), "m.kelmod");
  boxes_->add("10.77.0.2", FakeBox{});
  FakeBox down;
  down.reachable = false;
  boxes_->add("10.77.0.3", down);
  const ScanResult r = scan(with_boxes({"10.77.0.2", "10.77.0.3"}), dir_.file("pkgs"));
  ASSERT_EQ(r.packages.size(), 2u);
  EXPECT_EQ(r.packages[0].plan, (std::map<std::string, std::string>{
                                    {"mixer", "nothing"}, {"10.77.0.2", "install"}, {"10.77.0.3", "unreachable"}}));
  EXPECT_EQ(r.packages[1].plan, (std::map<std::string, std::string>{
                                    {"mixer", "install"}, {"10.77.0.2", "nothing"}, {"10.77.0.3", "unreachable"}}));
  ASSERT_EQ(r.boxes.size(), 2u);
  EXPECT_EQ(r.boxes[1].state, "unreachable");
  EXPECT_EQ(r.boxes[1].detail, "ssh: connect to host 10.77.0.3 port 22: No route to host");
}

TEST_F(ScanAndPlan, NoVerifierAndNoMixerSide) {
  package(module("org.example.a", "1.0.0"), "a.kelmod");
  Platform p = platform();
  p.verifier = nullptr;
  p.mixer_root.clear();
  const ScanResult r = scan(p, dir_.file("pkgs"));
  ASSERT_EQ(r.packages.size(), 1u);
  EXPECT_FALSE(r.packages[0].ok);
  EXPECT_EQ(r.packages[0].error, kNoVerifierText);
  // A package that cannot be verified is "invalid" even with the mixer off; only a verified one
  // gets as far as "unsupported" in the last check below.
  EXPECT_EQ(r.packages[0].plan, (std::map<std::string, std::string>{{"mixer", "invalid"}}));
  EXPECT_FALSE(r.mixer_enabled);
  EXPECT_TRUE(log_->peer_documents.empty());

  p = platform();
  const ScanResult mixer_only = scan(p, dir_.file("pkgs"));
  EXPECT_EQ(mixer_only.packages[0].plan, (std::map<std::string, std::string>{{"mixer", "install"}}));
  ASSERT_EQ(log_->peer_documents.size(), 1u);
  // With a mixer but no boxes the hook is still called, with an empty peers object; without a
  // mixer root it was not called at all.
  EXPECT_EQ(log_->peer_documents[0], R"({"peers":{}})");

  p.mixer_root.clear();
  EXPECT_EQ(scan(p, dir_.file("pkgs")).packages[0].plan, (std::map<std::string, std::string>{{"mixer", "unsupported"}}));
}

TEST_F(ScanAndPlan, BoxReasonIsPushedOnceAndRemovedWhenVersionsMeet) {
  FakeBox box;
  // x needs a mixer side and the mixer has none, so it is out of step. y does not claim mixer
  // parts, so it causes no push and stays out of the peer document.
  box.modules["org.example.x"] = {{"version", "1.0.0"}, {"has_mixer_parts", true}, {"config", {{"gain", 1}}}};
  box.modules["org.example.y"] = {{"version", "2.0.0"}, {"enabled", false}};
  boxes_->add("10.77.0.2", box);
  const Platform p = with_boxes({"10.77.0.2"});
  ScanResult r = scan(p, "");
  auto pushes = [&] {
    int n = 0;
    // rfind with position 0 tests for a prefix, and the bool adds 0 or 1. The count covers all
    // commands so far, hence the running totals 1, 1, 2, 2.
    for (const auto& c : boxes_->commands()) n += c.command.rfind("module-config-set", 0) == 0;
    return n;
  };
  EXPECT_EQ(pushes(), 1);
  EXPECT_EQ(boxes_->module("10.77.0.2", "org.example.x")["config"],
            json({{"gain", 1}, {"_disabled_reason", "version_mismatch"}}));
  // The result carries the config as it is after the push, not as it was first read from the box.
  EXPECT_EQ(r.boxes[0].modules["org.example.x"].raw_config["_disabled_reason"], "version_mismatch");
  ASSERT_EQ(log_->peer_documents.size(), 1u);
  EXPECT_EQ(log_->peer_documents[0], R"({"peers":{"10.77.0.2":{"org.example.x":"1.0.0"}}})");

  scan(p, "");
  // The box already holds this reason, so an unchanged config is not written again.
  EXPECT_EQ(pushes(), 1);

  install_on_mixer(module("org.example.x", "1.0.0", {kMixerPart, kBoxPart}));
  r = scan(p, "");
  // With 1.0.0 on both sides the reason is taken out, which costs one more write; gain survives
  // it.
  EXPECT_EQ(pushes(), 2);
  EXPECT_EQ(boxes_->module("10.77.0.2", "org.example.x")["config"], json({{"gain", 1}}));
  scan(p, "");
  EXPECT_EQ(pushes(), 2);
}

TEST_F(ScanAndPlan, MixerServerListIsTakenOnlyForOurRoot) {
  install_on_mixer(module("org.example.a", "1.0.0"));
  struct Case {
    std::string document;
    bool reached;
    std::string state;
  };
  // Only the first document names this store's root and is well formed, so its word "loaded" is
  // used. For the others the scan falls back to the store and reports "active".
  const Case cases[] = {
      {R"({"ok":true,"modulesRoot":")" + dir_.file("store") + R"(","modules":[{"id":"org.example.a","state":"loaded"}]})",
       true, "loaded"},
      {R"({"ok":true,"modulesRoot":"/other/root","modules":[{"id":"org.example.a","state":"loaded"}]})", false,
       "active"},
      {R"({"ok":"true","modules":[{"id":"org.example.a","state":"loaded"}]})", false, "active"},
      {R"({"ok":true,"modules":{}})", false, "active"},
      {"not json", false, "active"},
  };
  for (const Case& c : cases) {
    // The hook succeeds for any text that is not empty, even "not json", so turning it down is
    // left to the scan.
    log_->list_document = c.document;
    const ScanResult r = scan(platform(), "");
    EXPECT_EQ(r.mixer_reached, c.reached) << c.document;
    ASSERT_EQ(r.mixer_modules.size(), 1u) << c.document;
    EXPECT_EQ(r.mixer_states.at("org.example.a"), c.state) << c.document;
  }
}

TEST_F(ScanAndPlan, UnreadableInstalledVersionPlansInstall) {
  package(module("org.example.a", "1.0.0"), "a.kelmod");
  // "one" cannot be ordered against 1.0.0, so it must not block the package as a newer version
  // would.
  log_->list_document = R"({"ok":true,"modules":[{"id":"org.example.a","version":"one","ok":true}]})";
  const ScanResult r = scan(platform(), dir_.file("pkgs"));
  EXPECT_EQ(r.packages[0].plan.at("mixer"), "install");
}

TEST_F(ScanAndPlan, WrongTypedDisabledReasonReadsAsAbsent) {
  FakeBox box;
  // Reading the number 5 as a string would throw in nlohmann::json, so the type matters. Counted
  // as absent, it is overwritten with the real reason.
  box.modules["org.example.x"] = {{"version", "1.0.0"}, {"has_mixer_parts", true},
                                  {"config", {{"_disabled_reason", 5}}}};
  boxes_->add("10.77.0.2", box);
  const ScanResult r = scan(with_boxes({"10.77.0.2"}), "");
  EXPECT_EQ(boxes_->module("10.77.0.2", "org.example.x")["config"], json({{"_disabled_reason", "version_mismatch"}}));
  EXPECT_EQ(r.boxes[0].modules.at("org.example.x").raw_config["_disabled_reason"], "version_mismatch");
}

TEST_F(ScanAndPlan, SettingsSchemasComeFromThePackagesAndTheMixerStore) {
  const std::string schema_a = R"({"properties":{"gain":{"type":"number","default":1}}})";
  const std::string schema_b = R"({"properties":{"on":{"type":"boolean"}}})";
  test::TestModule on_stick = module("org.example.a", "2.0.0");
  on_stick.extra = {{"parts/mix/schemas/settings.json", schema_a}};
  package(on_stick, "a.kelmod");
  test::TestModule installed = module("org.example.b", "1.0.0");
  installed.extra = {{"parts/mix/schemas/settings.json", schema_b}};
  install_on_mixer(installed);
  install_on_mixer(module("org.example.c", "1.0.0"));  // no schema
  const ScanResult r = scan(with_boxes({}), dir_.file("pkgs"));
  std::map<std::pair<std::string, std::string>, json> want;
  // Schemas are keyed by id and version. a 2.0.0 exists only as a package and b 1.0.0 only in the
  // store, so both sources are needed; c gets no entry, not even a null one.
  want[{"org.example.a", "2.0.0"}] = json::parse(schema_a);
  want[{"org.example.b", "1.0.0"}] = json::parse(schema_b);
  EXPECT_EQ(r.settings_schemas, want);
}

}  // namespace
}  // namespace kel::driver::modules
