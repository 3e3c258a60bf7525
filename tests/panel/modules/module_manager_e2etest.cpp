// The module manager against a real box: sshd in the peer namespace (10.77.0.2) runs kel-box-shell,
// whose module commands keep a box module store; the mixer side is a local store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

#include "modules/sshsig.h"
#include "panel/flash/flash_platform.h"
#include "panel/flash/process_runner.h"
#include "panel/modules/module_change_jobs.h"
#include "panel/modules/modules_api.h"
#include "tests/modules/support/ssh_keygen_fixture.h"
#include "tests/panel/modules/modules_fixture.h"
#include "tests/panel/app/panel_http_client.h"
#include "tests/support/box_ssh_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/wait_for.h"
#include "tests/support/panel_address.h"
#include "tests/panel/app/route_call.h"

namespace kel::driver::modules {
namespace {

using nlohmann::json;

// The forced command runs this built binary, so the box side of these tests is the real shell and
// not a fake.
const std::string kBoxShell = std::string(KEL_BUILD_DIR) + "/tools/kel-box-shell";
constexpr char kBox[] = "10.77.0.2";

// Joins two stores in one process: the panel code runs here, with the base fixture's local mixer
// store, while sshd in the peer namespace answers for the box. SetUp replaces both the flash
// platform, which tells ssh its binary and key, and the modules platform, which lists the box and
// the stick.
class BoxModulesEndToEndSlow : public ModulesFixture {
 protected:
  void SetUp() override {
    ModulesFixture::SetUp();
    peer_ = std::make_unique<test::PeerNamespace>();
    // A non-empty reason means the rig can't run on this machine. GTEST_SKIP then returns from
    // SetUp and the test body doesn't run, so no test sees a null rig_.
    const std::string reason = test::BoxSshRig::unavailable_reason(*peer_);
    if (!reason.empty()) GTEST_SKIP() << reason;
    ASSERT_TRUE(keys_.make_key("builder", "ed25519"));
    // One signers text serves both ends: the box shell reads it from a file and the panel's
    // verifier takes the string. If they differed, one side would refuse packages that the other
    // accepts.
    signers_ = "builder " + keys_.key_fields("builder") + "\n";
    // The file lies in the key directory, which is opened to 0755 next so that accounts other than
    // the owner can enter it and reach the file.
    const std::string signers_file = keys_.put("allowed_signers", signers_);
    ::chmod(keys_.dir().c_str(), 0755);
    ::mkdir(dir_.file("rig").c_str(), 0700);
    rig_ = std::make_unique<test::BoxSshRig>(*peer_, dir_.file("rig"), kBoxShell);
    std::string error;
    // The platform given here has to match the one put() writes on its box part, linux-arm64, for
    // the package to be installable on this box.
    ASSERT_TRUE(rig_->start({"--signers", signers_file, "--platform", "linux-arm64", "--sdk", "1.2.0"}, &error))
        << error;
    flash::Platform ssh;
    ssh.ssh_path = "/usr/bin/ssh";
    // The key path is captured by value, so the hook doesn't reach back into rig_ when it is
    // called later.
    ssh.update_key_path = [key = rig_->update_key()] { return key; };
    flash::set_platform(ssh);

    // Starts from the base fixture's platform and swaps in the real signature check and the real
    // process runner, so box commands go out through ssh.
    Platform p = platform();
    p.verifier = kel::modules::make_ed25519_verifier(signers_);
    p.run = flash::run_process;
    // A fixed list stands in for discovery. It and box_ip_known must name the same address, or the
    // box would be listed while requests that name it are refused.
    p.box_ips = [] { return std::vector<std::string>{kBox}; };
    p.box_ip_known = [](const std::string& ip) { return ip == kBox; };
    const std::string stick = dir_.file("pkgs");
    p.list_volumes = [stick] { return std::vector<Volume>{{stick, "STICK"}}; };
    set_platform(p);
  }

  // Writes the same file name on every call, so a later call replaces the package on the stick. A
  // non-empty extra changes the content while id and version stay the same.
  void put(const std::string& version, const std::string& extra = "") {
    // The first part goes to the mixer and the second to a box, which is why one package gives a
    // plan with two targets.
    test::TestModule m = module("org.example.eq", version,
                                {test::TestPart{}, test::TestPart{"box", "protocol", "parts/box/bin/run", "linux-arm64"}});
    if (!extra.empty()) m.extra = {{"parts/box/extra.txt", extra}};
    m.sign = [this](const std::string& list) { return keys_.sign("builder", list, kel::modules::kModuleNamespace); };
    package(m, "eq.kelmod");
  }

  // Posts to a job route, waits for the job to end and returns the status after it. It uses EXPECT
  // because gtest's ASSERT macros need a function that returns void; a refused post therefore
  // still returns the current status.
  json run(const std::string& route, std::map<std::string, std::string> query = {}, const std::string& body = "") {
    const PanelReply reply = test::call_route("POST", "/api/panel/modules/" + route, query, body);
    EXPECT_EQ(reply.body, R"({"ok":true})") << route;
    EXPECT_TRUE(wait_idle());
    return status();
  }

  // Counts occurrences, not lines: the search resumes one character after each match starts, and a
  // log without a match gives 0.
  size_t count_in_log(const std::string& line) const {
    const std::string log = rig_->command_log();
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }

  test::SshKeygenFixture keys_;
  std::string signers_;
  // Must stay above env_home_, whose initialiser reads it: members are initialised in declaration
  // order.
  std::string home_ = dir_.file("home");
  test::ScopedEnv env_home_{"HOME", home_.c_str()};
  test::ScopedEnv env_xdg_{"XDG_CONFIG_HOME", nullptr};
  // Declared before rig_, so the rig is destroyed first, while the namespace it was built on still
  // exists.
  std::unique_ptr<test::PeerNamespace> peer_;
  std::unique_ptr<test::BoxSshRig> rig_;
};

TEST_F(BoxModulesEndToEndSlow, ScanInstallConfigureDisableAndARefusedReplacement) {
  put("1.0.0");
  json doc = run("scan", {{"mount", dir_.file("pkgs")}});
  EXPECT_EQ(doc["job"]["message"], "scan_done");
  ASSERT_EQ(doc["boxes"].size(), 1u);
  EXPECT_EQ(doc["boxes"][0]["state"], "ok") << doc["boxes"][0]["detail"];
  // Plan keys are targets: "mixer" for the local store and the address for a box. Both say install
  // because neither store holds the module yet.
  EXPECT_EQ(doc["packages"][0]["plan"], json({{"mixer", "install"}, {kBox, "install"}})) << doc["packages"][0]["error"];

  doc = run("install");
  EXPECT_EQ(doc["job"]["message"], "install_done") << doc["results"].dump();
  ASSERT_EQ(doc["results"].size(), 2u);
  // The mixer's result comes first and the box's second, so index 1 is the box.
  EXPECT_EQ(doc["results"][1]["target"], kBox);
  EXPECT_EQ(doc["results"][1]["outcome"], "installed");
  const json box_module = doc["boxes"][0]["modules"][0];
  EXPECT_EQ(box_module["state"], "active");
  EXPECT_EQ(box_module["consistent"], true);
  EXPECT_EQ(doc["mixer"]["modules"][0]["state"], "active");
  EXPECT_EQ(doc["mixer"]["modules"][0]["consistent"], true);
  // Two targets were installed but the mixer was reloaded once.
  EXPECT_EQ(log_->reloads, 1);

  doc = run("config", {{"id", "org.example.eq"}, {"target", "box"}, {"ip", kBox}}, R"({"gain":4})");
  EXPECT_EQ(doc["job"]["message"], "config_done") << doc["job"]["error"];
  const PanelReply read =
      test::call_route("GET", "/api/panel/modules/config", {{"id", "org.example.eq"}, {"target", "box"}, {"ip", kBox}});
  // The query says "box" but the reply names the address. The keys are in alphabetical order
  // because nlohmann::json sorts object keys, which makes an exact text comparison possible.
  EXPECT_EQ(read.body, R"({"config":{"gain":4},"id":"org.example.eq","ok":true,"target":"10.77.0.2"})");

  doc = run("disable", {{"id", "org.example.eq"}, {"target", "box"}, {"ip", kBox}});
  EXPECT_EQ(doc["job"]["message"], "disable_done");
  EXPECT_EQ(doc["boxes"][0]["modules"][0]["state"], "disabled");
  // Disabling keeps the configuration, and no mark of the disabling shows up in it.
  EXPECT_EQ(doc["boxes"][0]["modules"][0]["config"], json({{"gain", 4}}));

  // A newer package scanned, then replaced on the stick before the install: nothing reaches the box.
  put("1.1.0");
  doc = run("scan", {{"mount", dir_.file("pkgs")}});
  EXPECT_EQ(doc["packages"][0]["plan"][kBox], "install");
  // Same id and version, one more file in the box part, and no new scan: the stored scan now
  // describes content that is no longer on the stick.
  put("1.1.0", "changed");
  doc = run("install");
  EXPECT_EQ(doc["job"]["message"], "install_partial");
  EXPECT_EQ(doc["results"].back()["target"], kBox);
  EXPECT_EQ(doc["results"].back()["error"], kPackageChangedText);
  // The one entry is from the first install. A second one would mean the changed package had been
  // sent to the box after all.
  EXPECT_EQ(count_in_log("module-install"), 1u) << rig_->command_log();
}

// The built panel over HTTP: it hears the box's announcements, reaches it over ssh with its packaged
// update key and drives the box's modules from a removable volume.
TEST_F(BoxModulesEndToEndSlow, PanelOverHttpFindsTheBoxAndInstallsOnIt) {
  namespace fs = std::filesystem;
  // Announces the box from the peer namespace. Without it the panel has no box to list, as this
  // test gives it no fixed addresses.
  ASSERT_TRUE(rig_->start_box_emu(std::string(KEL_BUILD_DIR) + "/tools/kel-box-emu", "box-a"));
  fs::create_directories(dir_.file("bin/ui"));
  fs::create_directories(dir_.file("bin/resources"));
  fs::create_directories(dir_.file("root/proc/self"));
  fs::create_directories(dir_.file("root/media/tester"));
  // The panel runs from a copy, so that the ui and resources directories beside it are this test's
  // own.
  fs::copy_file(KEL_PANEL_PATH, dir_.file("bin/KelvaneDriverPanel"));
  test::write_file(dir_.file("bin/ui/index.html"), "<!DOCTYPE html><title>t</title>");
  test::write_file(dir_.file("bin/resources/module_signers"), signers_);
  fs::copy_file(rig_->update_key(), dir_.file("bin/resources/panel_update_key"));
  // The mount point is looked up below the test's system root, so the stick is
  // root/media/tester/STICK there. The link made next leads it to pkgs, where put() writes.
  test::write_file(dir_.file("root/proc/self/mountinfo"), "40 22 8:17 / /media/tester/STICK rw - vfat /dev/sdb1 rw\n");
  fs::create_directory_symlink(dir_.file("pkgs"), dir_.file("root/media/tester/STICK"));
  put("1.0.0");
  const std::string stick = dir_.file("root/media/tester/STICK");
  // No mixer emulator runs in this test, so KEL_HTTP_PORT doesn't point at one. HOME is the
  // temporary home, which keeps the mixer store out of the user's own.
  test::ChildProcess panel({dir_.file("bin/KelvaneDriverPanel")}, dir_.file("panel.out"), dir_.file("panel.err"),
                           test::ChildSetup{{"KEL_SYSTEM_ROOT=" + dir_.file("root"), "USER=tester", "HOME=" + home_,
                                             "KEL_HTTP_PORT=1"},
                                            {"KEL_SYSTEM_ROOT", "USER", "HOME", "KEL_HTTP_PORT", "XDG_CONFIG_HOME"},
                                            true});
  // The panel prints the port it listens on; 0 means that none was found in its output.
  const uint16_t port = test::printed_panel_port(dir_.file("panel.out"));
  ASSERT_NE(port, 0) << test::read_file(dir_.file("panel.err"));
  // The target goes into the request line unescaped, so it must not hold spaces or other
  // characters that need encoding.
  auto call = [port](const std::string& method, const std::string& target) {
    return test::http_exchange(port, method + " /api/panel/modules/" + target + " HTTP/1.1\r\nHost: localhost:" +
                                         std::to_string(port) + "\r\nContent-Length: 0\r\n\r\n");
  };
  // Does over HTTP what run() does in process. A reply that isn't JSON parses to a discarded value
  // instead of throwing, so it counts as "not ended yet" and is polled again.
  auto run_job = [&](const std::string& target) {
    EXPECT_EQ(call("POST", target).body, R"({"ok":true})") << target;
    json doc;
    EXPECT_TRUE(test::wait_for(
        [&] {
          doc = json::parse(call("GET", "status").body, nullptr, false);
          return doc.is_object() && !doc["job"]["running"].get<bool>();
        },
        std::chrono::seconds(90)));
    return doc;
  };
  // The panel lists the box once its discovery listener has heard an announcement.
  json doc;
  ASSERT_TRUE(test::wait_for(
      [&] {
        // Every try is a whole refresh job, so a box heard between two tries appears in the next
        // one. The last document is kept for the checks below.
        doc = run_job("refresh");
        return doc["boxes"].size() == 1;
      },
      std::chrono::seconds(60)))
      << doc.dump();
  EXPECT_EQ(doc["boxes"][0]["ip"], kBox);
  EXPECT_EQ(doc["boxes"][0]["state"], "ok") << doc["boxes"][0]["detail"];
  EXPECT_EQ(json::parse(call("GET", "volumes").body)["volumes"][0]["packages"], 1);

  doc = run_job("scan?mount=" + stick);
  EXPECT_EQ(doc["job"]["message"], "scan_done");
  EXPECT_EQ(doc["packages"][0]["plan"], json({{"mixer", "install"}, {kBox, "install"}})) << doc["packages"][0]["error"];
  doc = run_job("install");
  EXPECT_EQ(doc["job"]["message"], "install_done") << doc["results"].dump();
  EXPECT_EQ(doc["boxes"][0]["modules"][0]["state"], "active");
  EXPECT_EQ(doc["boxes"][0]["modules"][0]["consistent"], true);
  EXPECT_EQ(count_in_log("module-install"), 1u);
  panel.terminate();
  // Terminating has to end in an orderly exit: a panel killed by the signal would not give 0.
  EXPECT_EQ(panel.wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace kel::driver::modules
