// Verdicts of whole runs: `bundle --box` against kel-box-emu in the peer namespace (10.77.0.2) and
// kel-mixer-emu on loopback, no plug-in, then `inspect --json` on the archive it wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands/stagebox_report_store.h"
#include "observation/box_http_client.h"
#include "tests/support/child_process.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kel::test::ChildProcess;

// Runs the driver's command line tool as child processes against emulated devices, one scripted
// fault per scenario, and checks the category that the inspection names. For each row the loop
// clears the shared report root, makes a fresh temporary folder and peer namespace, starts the
// emulators and waits until they answer over HTTP. Then `bundle` writes the archive and `inspect`
// reads it back, so the expected values in the row are compared with the output of the real
// programs. The emulators have to keep running until the bundle is written, which is why they are
// terminated only at the end of the row.
constexpr char kBox[] = "10.77.0.2";

struct Scenario {
  const char* name;
  bool box;                           // kel-box-emu runs in the peer namespace
  std::vector<std::string> box_args;  // its extra options
  // Appended to the fixed arguments of the mixer emulator, which runs in every scenario, also in
  // those without a box.
  std::vector<std::string> mixer_args;
  bool damaged_card;  // a boot card whose release list names a changed file
  // Compared with the whole reported value; the same text also selects the extra timeline checks
  // at the end of the loop.
  const char* primary_suspect;
  const char* finding;  // one finding the report must hold; nullptr: none required
};

// Matches whole strings only. Items of another type are skipped before get, which would throw on
// them, and a null list has no items and gives false.
bool has(const nlohmann::json& list, const std::string& text) {
  for (const auto& item : list)
    if (item.is_string() && item.get<std::string>() == text) return true;
  return false;
}

// Returns void because ASSERT_TRUE leaves the function with a plain return. A failed write
// therefore ends this helper only, and the caller goes on with the failure recorded.
void make_damaged_card(const std::string& card) {
  fs::create_directories(card + "/stagebox/reports");
  fs::create_directories(card + "/.kel-release");
  fs::create_directories(card + "/boot");
  ASSERT_TRUE(kel::test::write_file(card + "/version.json", "{\"release\":\"0.9.0\"}"));
  ASSERT_TRUE(kel::test::write_file(card + "/stagebox/reports/boot-001.txt", "boot: no network link\n"));
  ASSERT_TRUE(kel::test::write_file(card + "/boot/kernel.img", "changed on the card"));
  // The line has the sha256sum form: 64 hex digits, two spaces, the path. The digest is made up
  // and does not belong to the text written to kernel.img, so the comparison of the two must fail.
  ASSERT_TRUE(kel::test::write_file(card + "/.kel-release/MANIFEST.sha256",
                                    std::string(64, 'a') + "  ./boot/kernel.img\n"));
}

TEST(InspectVerdictsSlow, EachScriptedFaultLeadsToItsCategory) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  const Scenario scenarios[] = {
      {"no fault", true, {}, {}, false, "clean", nullptr},
      {"bit errors in the box telemetry", true, {"--script-counter", "ber_errors:3"}, {}, false, "prbs_bit_error",
       "stagebox_ber_errors"},
      {"ALSA xruns of the current run in the diagnostics",
       true,
       {"--script-counter", "alsa_xruns_in_run:1@0.01", "--flight-incident", "3:-250"},
       {},
       false,
       "stagebox_kernel_irq_or_rt_pinning",
       "stagebox_diag_alsa_runtime_xruns"},
      {"mixer server reasons", true, {"--transcript", "ok,fail"},
       {"--script-counter", "dsp_over_budget:2@0.01", "--script-counter", "xruns:1@0.01", "--xrun-entries", "4"},
       false, "mixer_fault", "mixer_server_fault"},
      {"lost packets", true, {"--script-counter", "packets_lost:4"}, {}, false, "network_burst_loss_or_jitter",
       "stagebox_link_errors"},
      {"box gone, no card", false, {}, {}, false, "stagebox_unreachable", "stagebox_http_unreachable"},
      {"box gone, damaged card", false, {}, {}, true, "offline_stagebox_boot_report", "offline_flash_corrupt_sha256"},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    fs::remove_all(kel::cli::stagebox_report_root());  // each run files only its own box reports
    kel::test::TempDir dir;
    kel::test::PeerNamespace peer;
    ASSERT_GT(peer.holder(), 0);
    // Stays null in the two "box gone" rows, so nothing serves the address and the bundle has to
    // cope without it. Declared after dir and peer, it is destroyed before them when an ASSERT
    // leaves the test early.
    std::unique_ptr<ChildProcess> box;
    if (s.box) {
      std::vector<std::string> args = {KEL_BOX_EMU_PATH, "--quiet", "--beacon-port", "0", "--build-stamp", ""};
      args.insert(args.end(), s.box_args.begin(), s.box_args.end());
      box = std::make_unique<ChildProcess>(kel::test::in_namespace(peer.holder(), args), dir.file("box.out"),
                                           dir.file("box.err"));
      // A box that is still starting would look like an unreachable one and change the verdict, so
      // the bundle waits for a 200 reply. On a timeout the emulator's error output becomes the
      // failure message.
      ASSERT_TRUE(kel::test::wait_for([] {
        const auto reply = kel::driver::http_request("GET", kBox, 5106, "/api/v1/health", 300, {}, 65536);
        return reply && reply->status == 200;
      }, 15s, 100ms)) << kel::test::read_file(dir.file("box.err"));
    }
    std::vector<std::string> mixer_args = {KEL_MIXER_EMU_PATH, "--duration", "120"};
    mixer_args.insert(mixer_args.end(), s.mixer_args.begin(), s.mixer_args.end());
    ChildProcess mixer(mixer_args, dir.file("mixer.out"), dir.file("mixer.err"));
    // The same wait for the mixer, on loopback, since its snapshot must be there when the bundle
    // is collected.
    ASSERT_TRUE(kel::test::wait_for([] {
      const auto reply = kel::driver::http_request("GET", "127.0.0.1", 6110, "/api/v1/diag/snapshot", 300, {}, 65536);
      return reply && reply->status == 200;
    }, 15s, 100ms)) << kel::test::read_file(dir.file("mixer.err"));
    std::this_thread::sleep_for(50ms);  // lets counters raised over time pass 0

    // Created in every row and left empty unless the row wants a damaged card, so the bundle sees
    // just the cards that the row put there.
    const std::string cards = dir.file("cards");
    fs::create_directories(cards);
    if (s.damaged_card) make_damaged_card(cards + "/STAGEBOX");
    kel::test::ChildSetup setup;
    // Neither no-page.shm nor no-driver.log is created by the test, so a driver running on the
    // same machine cannot add its own evidence to the verdict.
    setup.extra_env = {"KEL_OFFLINE_FLASH_ROOT=" + cards, "KEL_DRIVER_SHM_PATH=" + dir.file("no-page.shm"),
                       "KEL_DRIVER_LOG_FILE=" + dir.file("no-driver.log")};
    const std::string zip = dir.file("bundle.zip");
    {
      ChildProcess bundle({KEL_DRIVER_CLI_PATH, "bundle", "--box", kBox, "--out", zip}, dir.file("bundle.out"),
                          dir.file("bundle.err"), setup);
      // The bundle has to exit before the inspection starts; only then is the archive complete.
      ASSERT_EQ(bundle.wait(90s), 0) << kel::test::read_file(dir.file("bundle.err"));
    }
    {
      ChildProcess inspect({KEL_DRIVER_CLI_PATH, "inspect", "--json", zip}, dir.file("inspect.out"),
                           dir.file("inspect.err"), setup);
      ASSERT_EQ(inspect.wait(60s), 0) << kel::test::read_file(dir.file("inspect.err"));
    }
    const std::string out = kel::test::read_file(dir.file("inspect.out"));
    // With exceptions turned off, broken output gives a discarded value. It fails the object check
    // below, which then prints the raw text.
    const auto report = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << out;
    EXPECT_EQ(report["primary_suspect"], s.primary_suspect) << out;
    // A row without a named finding must report no findings at all. The other rows may report more
    // than the one named.
    if (s.finding) {
      EXPECT_TRUE(has(report["findings"], s.finding)) << out;
    } else {
      EXPECT_TRUE(report["findings"].empty()) << out;
    }
    if (std::string(s.primary_suspect) == "mixer_fault") {
      // The transcript's failed exchange and the ledger's xruns reach the timeline.
      const std::string timeline = report["timeline"].dump();
      EXPECT_NE(timeline.find("stagebox_mixer_10_77_0_2.json [ERR]"), std::string::npos) << out;
      EXPECT_NE(timeline.find("kel-server xrun cause=network_underrun frames=64"), std::string::npos) << out;
    }
    // The row's option 3:-250 comes back as kind=3 and headroom_ns=-250000, so the scripted value
    // is a thousand times the reported unit.
    if (std::string(s.primary_suspect) == "stagebox_kernel_irq_or_rt_pinning") {
      EXPECT_NE(report["timeline"].dump().find("flight_incident id=1 kind=3 headroom_ns=-250000"), std::string::npos)
          << out;
    }
    if (s.damaged_card) {
      EXPECT_EQ(report["verdict_summary"],
                "На флешке STAGEBOX нарушена целостность файлов релиза (ошибка проверки SHA-256).");
    }
    // The next row starts its own mixer on the same loopback port, so this one gets up to five
    // seconds to exit first.
    mixer.terminate();
    mixer.wait(5s);
    if (box) {
      box->terminate();
      box->wait(5s);
    }
  }
}

}  // namespace
