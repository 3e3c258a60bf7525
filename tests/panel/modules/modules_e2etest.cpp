// The module manager as its users reach it: the built panel with a removable volume of signed
// packages, its mixer store served by kel-mixer-emu, driven over HTTP and from its page in
// headless Chromium.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "modules/sshsig.h"
#include "tests/modules/support/module_package_writer.h"
#include "tests/modules/support/ssh_keygen_fixture.h"
#include "tests/panel/app/panel_http_client.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tests/support/panel_address.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// Stands in for the panel's page in the test that needs just one script. Loading it with
// type="module" is what permits the top-level await in the script.
constexpr char kPage[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>modules</title>"
    "<script type=\"module\" src=\"app.js\"></script></head><body></body></html>";
// Scans the first listed volume and waits for the scan's end, as the page's modules view does.
constexpr char kScript[] =
    "const base = '/api/panel/modules/';\n"
    "const volumes = await (await fetch(base + 'volumes')).json();\n"
    "const mount = volumes.volumes[0].mount;\n"
    "const started = await (await fetch(base + 'scan?mount=' + encodeURIComponent(mount), {method: 'POST'})).json();\n"
    "let status;\n"
    "do {\n"
    "  await new Promise(r => setTimeout(r, 100));\n"
    "  status = await (await fetch(base + 'status')).json();\n"
    "} while (status.job.running);\n"
    "document.body.dataset.result = JSON.stringify({started, message: status.job.message,\n"
    "                                               plan: status.packages[0].plan});\n";

// The settings the test module declares: a limited number, a switch and a choice, with defaults.
constexpr char kEqSettings[] =
    R"({"properties":{"gain":{"type":"number","title":"Gain, dB","default":0,"minimum":-24,"maximum":12},)"
    R"("bypass":{"type":"boolean","default":false},"curve":{"type":"string","enum":["flat","warm"],"default":"warm"}}})";

// The installed panel with its page and its signers, a system root with one mounted stick, and
// kel-mixer-emu serving the panel's mixer store.
class ModulesEndToEndSlow : public ::testing::Test {
 protected:
  // The order matters. The key comes before the signers file and the package signed with it, and
  // the emulator comes before the panel, which is given its port.
  void SetUp() override {
    // Fails outside the test namespace, where the box rig's tests would skip.
    ASSERT_TRUE(in_test_namespace());
    ASSERT_TRUE(keys_.make_key("builder", "ed25519"));
    fs::create_directories(dir_.file("bin/ui"));
    fs::create_directories(dir_.file("bin/resources"));
    // The emulator gets this directory as its modules root and the panel finds it through HOME, so
    // both work on one store.
    fs::create_directories(dir_.file("home/.kelvane-audio/modules"));
    fs::create_directories(dir_.file("root/proc/self"));
    fs::create_directories(stick());
    fs::copy_file(KEL_PANEL_PATH, dir_.file("bin/KelvaneDriverPanel"));
    write_file(dir_.file("bin/ui/index.html"), kPage);
    write_file(dir_.file("bin/ui/app.js"), kScript);
    // The emulator is given the same file further down, so what the panel accepts and installs the
    // mixer side accepts too.
    write_file(dir_.file("bin/resources/module_signers"), "builder " + keys_.key_fields("builder") + "\n");
    // Two mounts, the root disk and a vfat stick below /media. The stick alone may be listed as a
    // volume, which the first test checks.
    write_file(dir_.file("root/proc/self/mountinfo"),
               "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n40 22 8:17 / /media/tester/STICK rw - vfat /dev/sdb1 rw\n");
    put_package("1.0.0");

    // Chosen here because two processes need it: the emulator listens on it and the panel sends
    // its reloads there.
    mixer_port_ = free_port();
    mixer_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{KEL_MIXER_EMU_PATH, "--quiet", "--report", dir_.file("mixer.json"), "--http-port",
                                 std::to_string(mixer_port_), "--modules-root", dir_.file("home/.kelvane-audio/modules"),
                                 "--signers", dir_.file("bin/resources/module_signers")},
        dir_.file("mixer.out"), dir_.file("mixer.err"));
    ASSERT_TRUE(mixer_->started());
    // The jobs' reloads count only once the emulator listens: before that a reload is rightly skipped.
    ASSERT_TRUE(wait_for([&] { return loopback_port_accepts(mixer_port_); }, seconds(10)))
        << read_file(dir_.file("mixer.err"));
    // An ASSERT that fails in a helper leaves just that helper, but gtest still skips the test
    // body after a fatal failure in SetUp.
    start_panel("panel");
  }

  // Starts the panel (in place of a running one), its output in NAME.out and NAME.err.
  void start_panel(const std::string& name) {
    // The old panel is told to end before the new one starts. Tests that call this must build
    // their URLs afterwards, because the port may change.
    if (panel_) panel_->terminate();
    // The system root makes the panel read the prepared mount table and stick, and HOME leads it
    // to the store shared with the emulator.
    panel_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{dir_.file("bin/KelvaneDriverPanel")}, dir_.file(name + ".out"),
        dir_.file(name + ".err"),
        ChildSetup{{"KEL_SYSTEM_ROOT=" + dir_.file("root"), "USER=tester", "HOME=" + dir_.file("home"),
                    "KEL_HTTP_PORT=" + std::to_string(mixer_port_)},
                   {"KEL_SYSTEM_ROOT", "USER", "HOME", "KEL_HTTP_PORT", "KEL_WORKTREE_OFFSET", "KEL_PORT_OFFSET"},
                   true});
    // The port is read from this start's own output file. A reused name could give back the port
    // of the panel before it.
    port_ = test::printed_panel_port(dir_.file(name + ".out"));
    ASSERT_NE(port_, 0) << read_file(dir_.file(name + ".err"));
  }

  void TearDown() override {
    // TearDown also runs when SetUp has failed, so the panel may never have been started.
    if (panel_) panel_->terminate();
  }

  // The system root followed by the mount point written to mountinfo. The two must agree, or the
  // panel finds no stick.
  std::string stick() const { return dir_.file("root/media/tester/STICK"); }

  // Overwrites the one package file, so the stick holds a single version at a time. The installed
  // module doesn't change until a scan and an install.
  void put_package(const std::string& version) {
    TestModule m;
    m.id = "org.example.eq";
    m.version = version;
    m.sign = [this](const std::string& list) { return keys_.sign("builder", list, kel::modules::kModuleNamespace); };
    // The panel builds the settings form from this schema. Without it the form test would have no
    // types, limits or defaults to compare.
    m.extra = {{"parts/mix/schemas/settings.json", kEqSettings}};
    // Being an ASSERT, this ends put_package and not the calling test, which goes on with a
    // failure recorded.
    ASSERT_TRUE(write_module_package(stick() + "/eq.kelmod", m));
  }

  // Content-Length counts bytes, which is what size() gives for UTF-8 text as well. The target is
  // sent as written, so it must already be fit for a request line.
  ParsedReply call(const std::string& method, const std::string& target, const std::string& body = "") {
    return http_exchange(port_, method + " /api/panel/modules/" + target + " HTTP/1.1\r\nHost: localhost:" +
                                    std::to_string(port_) + "\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\n\r\n" + body);
  }

  // Starts a job through its route and returns the status document once it has ended.
  json run(const std::string& target, const std::string& body = "") {
    // The post answers as soon as the job has started; what the job did is known only from the
    // status polled below.
    const ParsedReply started = call("POST", target, body);
    EXPECT_EQ(started.body, R"({"ok":true})") << target;
    json doc;
    EXPECT_TRUE(wait_for(
        [&] {
          // Parsing with exceptions off turns an unreadable reply into a discarded value. That
          // isn't an object, so the poll goes on instead of ending the test with an exception.
          doc = json::parse(call("GET", "status").body, nullptr, false);
          return doc.is_object() && !doc["job"]["running"].get<bool>();
        },
        seconds(60)))
        << target;
    // A reload the mixer server did not take is a result of its own; name it where it happened.
    if (doc.is_object() && doc["results"].is_array()) {
      // These entries don't stop a job from ending with its usual message, so without this loop a
      // missed reload would surface only as a wrong count at the end.
      for (const json& r : doc["results"])
        if (r.is_object() && r.value("action", "") == "reload") ADD_FAILURE() << target << ": " << r.dump();
    }
    return doc;
  }

  // Ends the emulator, so call it last: later jobs would find no mixer to reload. The report is
  // read after the process has exited with 0, when it is complete.
  json mixer_report() {
    mixer_->terminate();
    EXPECT_EQ(mixer_->wait(seconds(10)), 0);
    return parse_json_or_fail(read_file(dir_.file("mixer.json")), "mixer report", read_file(dir_.file("mixer.err")))
        ["modules"];
  }

  // Declared first and so destroyed last, after the processes that use its files.
  TempDir dir_;
  SshKeygenFixture keys_;
  uint16_t mixer_port_ = 0;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> mixer_;
  std::unique_ptr<ChildProcess> panel_;
};

TEST_F(ModulesEndToEndSlow, VolumeScanInstallConfigureAndManageOnTheMixer) {
  const json volumes = json::parse(call("GET", "volumes").body);
  // The root disk from mountinfo is missing here on purpose: a system disk is no volume to install
  // from.
  EXPECT_EQ(volumes, json({{"ok", true}, {"volumes", {{{"mount", stick()}, {"name", "STICK"}, {"packages", 1}}}}}));

  json doc = run("scan?mount=" + stick());
  EXPECT_EQ(doc["job"]["message"], "scan_done");
  ASSERT_EQ(doc["packages"].size(), 1u);
  EXPECT_EQ(doc["packages"][0]["ok"], true) << doc["packages"][0]["error"];
  EXPECT_EQ(doc["packages"][0]["signer"], "builder");
  // No box is announced in this test, so the mixer is the plan's one target.
  EXPECT_EQ(doc["packages"][0]["plan"], json({{"mixer", "install"}}));

  doc = run("install");
  EXPECT_EQ(doc["job"]["message"], "install_done");
  ASSERT_EQ(doc["mixer"]["modules"].size(), 1u);
  EXPECT_EQ(doc["mixer"]["modules"][0]["state"], "active");
  // The plan is worked out again after the install without a new scan: the stick and the store now
  // hold the same 1.0.0.
  EXPECT_EQ(doc["packages"][0]["plan"], json({{"mixer", "same"}}));

  // The underscore key is the manager's own mark and is dropped, so the read below gives back gain
  // alone.
  doc = run("config?id=org.example.eq&target=mixer", R"({"gain":3,"_user_disabled":false})");
  EXPECT_EQ(doc["job"]["message"], "config_done");
  EXPECT_EQ(json::parse(call("GET", "config?id=org.example.eq&target=mixer").body),
            json({{"ok", true}, {"id", "org.example.eq"}, {"target", "mixer"}, {"config", {{"gain", 3}}}}));

  // Disabling and enabling each reload the mixer, which makes two of the seven reloads counted at
  // the end.
  doc = run("disable?id=org.example.eq&target=mixer");
  EXPECT_EQ(doc["job"]["message"], "disable_done");
  EXPECT_EQ(doc["mixer"]["modules"][0]["state"], "disabled");
  doc = run("enable?id=org.example.eq&target=mixer");
  EXPECT_EQ(doc["mixer"]["modules"][0]["state"], "active");

  put_package("1.1.0");
  // Refresh names no mount: it reads the volume of the last scan again and finds the new version
  // there.
  doc = run("refresh");
  EXPECT_EQ(doc["packages"][0]["plan"], json({{"mixer", "install"}}));
  doc = run("install");
  EXPECT_EQ(doc["mixer"]["modules"][0]["version"], "1.1.0");
  // A rollback swaps the two versions: 1.0.0 becomes active and 1.1.0 becomes the previous one, so
  // neither is lost.
  doc = run("rollback?id=org.example.eq&target=mixer");
  EXPECT_EQ(doc["job"]["message"], "rollback_done");
  EXPECT_EQ(doc["mixer"]["modules"][0]["version"], "1.0.0");
  EXPECT_EQ(doc["mixer"]["modules"][0]["previous_version"], "1.1.0");
  // Removing takes the previous version along with the active one; otherwise an entry would be
  // left in the list.
  doc = run("remove?id=org.example.eq&target=mixer");
  EXPECT_EQ(doc["job"]["message"], "remove_done");
  EXPECT_EQ(doc["mixer"]["modules"], json::array());

  const json report = mixer_report();
  // One reload for each job that changed the store. The scan and the refresh add none, so a higher
  // count means a needless reload.
  EXPECT_EQ(report["reloads"], 7);  // install, configuration, disable, enable, install, rollback, remove
  // Just a lower bound, because how often the versions are sent isn't fixed; the content of the
  // last message is.
  EXPECT_GE(report["peer_versions"].get<int>(), 1);
  EXPECT_EQ(report["last_peer_versions"], R"({"peers":{}})");
  EXPECT_EQ(report["refused"], 0);
}

TEST_F(ModulesEndToEndSlow, PagePostsAScanAndFollowsItToItsEnd) {
  const std::string url = "http://localhost:" + std::to_string(port_) + "/";
  // The script drives the browser and prints its findings as JSON on standard output. Its error
  // output is shown when it exits with anything but 0.
  ChildProcess browser({"/usr/bin/python3", std::string(KEL_SOURCE_DIR) + "/tests/panel/modules/modules_page_check.py",
                        "--url", url},
                       dir_.file("browser.out"), dir_.file("browser.err"), ChildSetup{{}, {}, true});
  // The time limit covers the browser's start as well as the scan.
  ASSERT_EQ(browser.wait(seconds(150)), 0) << read_file(dir_.file("browser.err"));
  const json result = parse_json_or_fail(read_file(dir_.file("browser.out")), "page result",
                                         read_file(dir_.file("browser.err")));
  // This is the reply to the page's own post, so a refused scan would show here and not as a
  // missing plan.
  EXPECT_EQ(result["started"], json({{"ok", true}}));
  EXPECT_EQ(result["message"], "scan_done");
  EXPECT_EQ(result["plan"], json({{"mixer", "install"}}));
}

TEST_F(ModulesEndToEndSlow, ThePanelPageScansInstallsConfiguresAndRollsBackAModule) {
  // The panel serves its real page from here on.
  fs::copy(KEL_BUILD_DIR "/panel/ui", dir_.file("bin/ui"),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // 1.0.0 installed and configured, 1.1.0 on the stick.
  EXPECT_EQ(run("scan?mount=" + stick())["job"]["message"], "scan_done");
  // Installed through the routes, not the page, so that the page meets a module that already has a
  // version and a configuration.
  EXPECT_EQ(run("install")["job"]["message"], "install_done");
  EXPECT_EQ(run("config?id=org.example.eq&target=mixer", R"({"gain":3})")["job"]["message"], "config_done");
  // Replaced after the scan above, so the panel still knows 1.0.0. The page has to scan for itself
  // to offer 1.1.0.
  put_package("1.1.0");

  const std::string url = "http://localhost:" + std::to_string(port_) + "/";
  ChildProcess browser({"/usr/bin/python3", std::string(KEL_SOURCE_DIR) + "/tests/ui/modules_section_check.py",
                        "--url", url, "--module", "org.example.eq"},
                       dir_.file("browser.out"), dir_.file("browser.err"), ChildSetup{{}, {}, true});
  ASSERT_EQ(browser.wait(seconds(240)), 0) << read_file(dir_.file("browser.err"));
  const json page = parse_json_or_fail(read_file(dir_.file("browser.out")), "page result",
                                       read_file(dir_.file("browser.err")));
  EXPECT_NE(page["volumes"].get<std::string>().find("STICK"), std::string::npos) << page;
  // The conversion to a string throws if the page gave no text here, which fails the test at this
  // line.
  const std::string packages = page["packages"];
  EXPECT_NE(packages.find("eq.kelmod"), std::string::npos) << packages;
  // Label and value stand on separate lines in the page's text, hence the line break in the
  // searched string.
  EXPECT_NE(packages.find("Signer\nbuilder"), std::string::npos) << packages;
  EXPECT_NE(packages.find("Version\n1.1.0"), std::string::npos) << packages;
  EXPECT_NE(packages.find("Plan\nmixer: "), std::string::npos) << packages;
  EXPECT_NE(page["install_question"].get<std::string>().find("org.example.eq 1.1.0"), std::string::npos) << page;
  // The version installed earlier must stay as the previous one, since the rollback further down
  // goes back to it.
  EXPECT_NE(page["installed"].get<std::string>().find("1.1.0 — active"), std::string::npos) << page;
  EXPECT_NE(page["installed"].get<std::string>().find("previous 1.0.0"), std::string::npos) << page;
  // The form is the schema's: its types, limits and defaults, with the current gain filled in.
  EXPECT_EQ(page["form_title"], "Settings: org.example.eq module, mixer");
  EXPECT_EQ(page["form_source"], "schema");
  // A title gives the label, with the range added; without one the key is used. Gain shows 3, set
  // under 1.0.0, so the upgrade kept it. Bypass and curve were never set and show their defaults,
  // false and "warm". Numbers and limits are strings because they are read from input fields.
  EXPECT_EQ(page["form"], json::parse(R"j([
      {"key":"bypass","kind":"bool","label":"bypass","value":false,"min":null,"max":null,"step":null},
      {"key":"curve","kind":"enum","label":"curve","value":"warm","min":null,"max":null,"step":null},
      {"key":"gain","kind":"number","label":"Gain, dB (-24 … 12)","value":"3","min":"-24","max":"12","step":"any"}])j"))
      << page["form"];
  EXPECT_EQ(page["form_gain"], "3");
  // The range is the schema's, -24 to 12, and the page names the field that breaks it.
  EXPECT_EQ(page["form_refusal"], "Error: gain: must be from -24 to 12");
  // The form has to stay open after a refusal, so the entered values can be corrected instead of
  // typed again.
  EXPECT_EQ(page["form_open_after_refusal"], true);
  EXPECT_NE(page["config"].get<std::string>().find("config_done"), std::string::npos) << page;
  // With signers trusted, only the missing update key is told, in both sections, before any scan.
  EXPECT_EQ(page["notices_at_load"].get<std::string>().find("No module signer"), std::string::npos) << page;
  // SetUp puts no update key beside the panel, so this notice is expected even though the mixer
  // alone is used.
  EXPECT_NE(page["notices_at_load"].get<std::string>().find("No box update key"), std::string::npos) << page;
  EXPECT_NE(page["flash_notice_at_load"].get<std::string>().find("panel_update_key"), std::string::npos) << page;
  EXPECT_NE(page["rollback_question"].get<std::string>().find("org.example.eq"), std::string::npos) << page;
  EXPECT_NE(page["rollback"].get<std::string>().find("rollback_done"), std::string::npos) << page;
  EXPECT_NE(page["rolled_back"].get<std::string>().find("1.0.0"), std::string::npos) << page;
  // Collected over the whole run, so a script error that spoiled none of the texts above still
  // fails the test.
  EXPECT_EQ(page["errors"], json::array());
  // Asks the panel itself, so a page that merely shows the rollback as done would not pass.
  const json doc = json::parse(call("GET", "status").body);
  ASSERT_EQ(doc["mixer"]["modules"].size(), 1u);
  EXPECT_EQ(doc["mixer"]["modules"][0]["version"], "1.0.0");
  EXPECT_EQ(doc["mixer"]["modules"][0]["previous_version"], "1.1.0");
  // What the form saved: the new gain and the shown defaults.
  const json config = json::parse(call("GET", "config?id=org.example.eq&target=mixer").body);
  // Gain was 3 before the page saved 5. Bypass and curve appear although nobody had set them,
  // because saving writes each field of the form. It is read after the browser has ended, so it is
  // what stands with 1.0.0 active again.
  EXPECT_EQ(config["config"], json::parse(R"({"gain":5,"bypass":false,"curve":"warm"})")) << config;
}

TEST_F(ModulesEndToEndSlow, WithoutTrustedSignersThePageSaysWhereTheFileGoesInsteadOfRefusingEachPackage) {
  // Comes before the restart, so the new panel never sees the file. The emulator and the first
  // panel were started with it present.
  fs::remove(dir_.file("bin/resources/module_signers"));
  fs::copy(KEL_BUILD_DIR "/panel/ui", dir_.file("bin/ui"),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // A new name gives new output files, so the port read is the new panel's. The URL below has to
  // be built after this.
  start_panel("panel2");
  const std::string url = "http://localhost:" + std::to_string(port_) + "/";
  // With --scan-only the check stops after the scan, as there is nothing it could install.
  ChildProcess browser({"/usr/bin/python3", std::string(KEL_SOURCE_DIR) + "/tests/ui/modules_section_check.py",
                        "--url", url, "--module", "org.example.eq", "--scan-only"},
                       dir_.file("browser.out"), dir_.file("browser.err"), ChildSetup{{}, {}, true});
  ASSERT_EQ(browser.wait(seconds(120)), 0) << read_file(dir_.file("browser.err"));
  const json page = parse_json_or_fail(read_file(dir_.file("browser.out")), "page result",
                                       read_file(dir_.file("browser.err")));
  // The page says so as soon as it is read, before the first scan.
  EXPECT_NE(page["notices_at_load"].get<std::string>().find("No module signer is trusted yet"), std::string::npos)
      << page;
  // Looked at again after the scan: the notice must still be there and name the file that is
  // missing.
  const std::string notices = page["notices"];
  EXPECT_NE(notices.find("No module signer is trusted yet"), std::string::npos) << page;
  EXPECT_NE(notices.find("module_signers"), std::string::npos) << page;
  const std::string packages = page["packages"];
  // The package is correctly signed, but there is no signer to compare it with. "Not checked"
  // tells the user that the setup is incomplete, where "refused" would blame the package.
  EXPECT_NE(packages.find("not checked"), std::string::npos) << packages;
  EXPECT_EQ(packages.find("refused"), std::string::npos) << packages;
  // An unchecked package must not be installable, so the button stays off although the scan found
  // one.
  EXPECT_EQ(page["install_enabled"], false);
}

}  // namespace
}  // namespace kel::test
