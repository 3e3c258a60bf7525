// The bundle's box sources against kel-box-emu in the peer namespace (10.77.0.2), and the whole
// `bundle --box` run with kel-box-emu there, kel-mixer-emu on loopback and a boot card folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/bundle/bundle_build_info.h"
#include "cli/bundle/mixer_bundle_sources.h"
#include "cli/bundle/stagebox_bundle_sources.h"
#include "cli/commands/stagebox_report_store.h"
#include "observation/box_http_client.h"
#include "tests/cli/bundle/bundle_archive_reader.h"
#include "tests/support/child_process.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace kel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kel::test::ChildProcess;

// File names in the bundle carry this address with underscores, as in
// card_passport_10_77_0_2.json.
constexpr char kBox[] = "10.77.0.2";

// kel-box-emu in the peer namespace with the given extra options, answering HTTP on 5106.
class BoxRig {
 public:
  // The folder and the namespace are members declared before box_, so they exist when the child is
  // started here and outlive it on destruction.
  explicit BoxRig(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {KEL_BOX_EMU_PATH, "--quiet", "--beacon-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    box_ = std::make_unique<ChildProcess>(kel::test::in_namespace(peer_.holder(), args), dir_.file("box.out"),
                                          dir_.file("box.err"));
  }
  // Waits after the request to stop, so that the next rig can use the same address and port.
  ~BoxRig() {
    box_->terminate();
    box_->wait(5s);
  }
  // True once the box answers its health route.
  bool ready() {
    // The first two checks fail at once when the namespace or the child did not come up; only then
    // does the polling of up to 15 seconds begin.
    return peer_.holder() > 0 && box_->started() && kel::test::wait_for([] {
      const auto reply = kel::driver::http_request("GET", kBox, 5106, "/api/v1/health", 300, {}, 65536);
      return reply && reply->status == 200;
    }, 15s, 100ms);
  }
  std::string err() const { return kel::test::read_file(dir_.file("box.err")); }

 private:
  kel::test::TempDir dir_;
  kel::test::PeerNamespace peer_;
  std::unique_ptr<ChildProcess> box_;
};

// One run's collection with its own folder for temporary files.
struct Collected {
  // The timestamp is fixed, so a collection does not depend on the clock for it. dir is declared
  // before c and therefore outlives it.
  Collected() {
    c.temp_dir = dir.path();
    c.timestamp = "20261126-140307";
  }
  // emplace keeps the first path of a name and drops later ones, so a test for duplicates must
  // look at c.sources itself.
  std::map<std::string, std::string> sources() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, path] : c.sources) out.emplace(name, path);
    return out;
  }
  kel::test::TempDir dir;
  BundleCollection c;
};

// The files of the newest report folder filed for node.
std::map<std::string, std::string> stored_report(const std::string& node) {
  // Reports lie two levels below the node, in a day folder and then a report folder, which is why
  // a candidate's grandparent must be the base. The greatest path counts as the newest, so this
  // relies on folder names that sort by time.
  std::map<std::string, std::string> files;
  const fs::path base = fs::path(stagebox_report_root()) / node;
  fs::path newest;
  // With the error code a missing node folder gives an empty walk instead of a throw; the result
  // then holds only ".", with an empty name.
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(base, ec))
    if (e.is_directory() && e.path().parent_path().parent_path() == base && (newest.empty() || e.path() > newest))
      newest = e.path();
  for (const auto& e : fs::directory_iterator(newest, ec)) files[e.path().filename()] = kel::test::read_file(e.path());
  // The folder's own name is stored under ".", a key that no file can take because directory
  // iteration leaves it out.
  files["."] = newest.filename();
  return files;
}

// Gives each test an empty report store, so that the newest report is the one the test itself
// caused. The namespace check comes first: outside the runner the fatal failure leaves SetUp
// before the store is deleted, and the test body does not run.
class BundleBoxSources : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
    fs::remove_all(stagebox_report_root());
  }
};

// The full case: one query must give three passport files, one box record, one stored report and
// one clock anchor, with nothing skipped. The stamp and node name given to the emulator are
// followed into each place where they should appear.
TEST_F(BundleBoxSources, AllRoutesGiveReportPassportsBuildStampAndAnchor) {
  BoxRig box({"--build-stamp", "0.9.0+2026.11.20-abc123", "--report-node", "box-a", "--report-log", "booted\n"});
  ASSERT_TRUE(box.ready()) << box.err();
  Collected run;
  query_bundle_box(run.c, kBox, {});
  const auto src = run.sources();
  for (const char* name : {"card_passport_10_77_0_2.json", "stagebox_diag_10_77_0_2.json", "stagebox_mixer_10_77_0_2.json"}) {
    // A fatal check, because at() on the next line would throw for a missing name.
    ASSERT_TRUE(src.count(name)) << name;
    EXPECT_EQ(kel::test::read_file(src.at(name)).front(), '{') << name;
  }
  EXPECT_TRUE(run.c.meta.skipped.empty());
  ASSERT_EQ(run.c.boxes.size(), 1u);
  EXPECT_EQ(run.c.boxes[0].ip, kBox);
  EXPECT_EQ(run.c.boxes[0].node_id, "box-a");
  EXPECT_EQ(run.c.boxes[0].build_stamp, "0.9.0+2026.11.20-abc123");
  const auto report = stored_report("box-a");
  EXPECT_EQ(report.at("stagebox.log"), "booted\n");
  // The stamp must also reach the stored sysinfo.json, not only the box record.
  EXPECT_NE(report.at("sysinfo.json").find("\"build_stamp\":\"0.9.0+2026.11.20-abc123\""), std::string::npos);
  EXPECT_NE(report.at(".").find("_ondemand"), std::string::npos) << report.at(".");
  ASSERT_EQ(run.c.anchors.size(), 1u);
  const auto anchor = nlohmann::json::parse(run.c.anchors[0]);
  EXPECT_EQ(anchor["ip"], kBox);
  EXPECT_EQ(anchor["node_id"], "box-a");
  // The default of 0 turns a missing time into a plain failure of the next check instead of an
  // exception.
  const uint64_t rx = anchor.value("box_rx_mono_ns", uint64_t{0});
  EXPECT_GT(rx, 0u);
  EXPECT_TRUE(anchor.contains("box_wall_iso"));
}

// The logs route answers 500, so no report supplies a node name and "stagebox-" plus the address
// is used. The failed route is not listed as skipped, because the telemetry still gives a report
// to file.
TEST_F(BundleBoxSources, TelemetryOnlyBoxIsFiledUnderItsAddress) {
  BoxRig box({"--http-fault", "/api/v1/logs=500", "--build-stamp", ""});
  ASSERT_TRUE(box.ready()) << box.err();
  Collected run;
  query_bundle_box(run.c, kBox, {});
  EXPECT_TRUE(run.c.meta.skipped.empty());
  const auto report = stored_report("stagebox-10.77.0.2");
  EXPECT_NE(report.at("sysinfo.json").find("\"alsa_channels_in\""), std::string::npos);
  EXPECT_EQ(run.c.boxes.at(0).node_id, "stagebox-10.77.0.2");
  EXPECT_EQ(run.c.boxes.at(0).build_stamp, "");
}

// The bare node name "stagebox" does not tell boxes apart, so the report is filed under the
// address form. Its own event and its 2020 time must not shape the folder either: the name has to
// carry "_ondemand" and no 2020-01-02 folder may appear.
TEST_F(BundleBoxSources, NodeIdStageboxAndForeignEventAreFiledOnDemandUnderNow) {
  BoxRig box({"--report-node", "stagebox", "--report-event", "crash", "--report-timestamp", "2020-01-02T03:04:05Z",
              "--passport-build-stamp", "from-passport", "--build-stamp", ""});
  ASSERT_TRUE(box.ready()) << box.err();
  Collected run;
  query_bundle_box(run.c, kBox, {});
  const auto report = stored_report("stagebox-10.77.0.2");
  EXPECT_NE(report.at(".").find("_ondemand"), std::string::npos) << report.at(".");
  EXPECT_FALSE(fs::exists(fs::path(stagebox_report_root()) / "stagebox-10.77.0.2" / "2020-01-02"));
  // The telemetry's empty stamp is passed over; the card passport gives it.
  EXPECT_EQ(run.c.boxes.at(0).build_stamp, "from-passport");
}

// Status 200 alone is not enough for a passport: without a body it is skipped, and the reason is
// still built from the status, hence "http_200". The vectors are compared in order, so the entries
// must follow the order of the queries, while the card passport is kept.
TEST_F(BundleBoxSources, PassportWithEmptyBodyIsSkippedWithItsStatus) {
  BoxRig box({"--http-fault", "/api/v1/diag=empty", "--http-fault", "/api/v1/mixer=404"});
  ASSERT_TRUE(box.ready()) << box.err();
  Collected run;
  query_bundle_box(run.c, kBox, {});
  EXPECT_EQ(run.c.meta.skipped, (std::vector<SkippedEntry>{{"stagebox_diag_10_77_0_2.json", "http_200"},
                                                            {"stagebox_mixer_10_77_0_2.json", "http_404"}}));
  EXPECT_TRUE(run.sources().count("card_passport_10_77_0_2.json"));
}

// An anchor needs a usable time in the probe reply, but the box record does not depend on it. Each
// pass builds its own rig, which is gone before the next one takes the same address, also when the
// pass ends through continue.
TEST_F(BundleBoxSources, ProbeReplyForms) {
  struct Case {
    const char* form;
    bool anchor;
  };
  for (const Case& c : {Case{"mono-only", true}, Case{"no-times", false}, Case{"text-times", false}}) {
    BoxRig box({"--anchor-reply", c.form});
    ASSERT_TRUE(box.ready()) << box.err();
    Collected run;
    query_bundle_box(run.c, kBox, {});
    // Fatal, because anchors[0] is read below whenever an anchor is expected.
    ASSERT_EQ(run.c.anchors.size(), c.anchor ? 1u : 0u) << c.form;
    EXPECT_EQ(run.c.boxes.size(), 1u) << c.form;
    if (!c.anchor) continue;
    const auto anchor = nlohmann::json::parse(run.c.anchors[0]);
    // A reply with a single monotonic time gives that value as both the receive and the send time,
    // and without a wall time the member is left out.
    EXPECT_EQ(anchor["box_rx_mono_ns"], anchor["box_tx_mono_ns"]) << run.c.anchors[0];
    EXPECT_FALSE(anchor.contains("box_wall_iso"));
  }
}

// Queries one box twice into the same collection. Passport files are unique by name and the first
// one wins, while box records and anchors are appended for each query.
TEST_F(BundleBoxSources, SameBoxTwiceKeepsTheFirstPassportsAndListsBothRecords) {
  BoxRig box({});
  ASSERT_TRUE(box.ready()) << box.err();
  Collected run;
  query_bundle_box(run.c, kBox, {});
  // Read before the second query, so that the later comparison would notice an overwritten file.
  const std::string first_card = kel::test::read_file(run.sources().at("card_passport_10_77_0_2.json"));
  query_bundle_box(run.c, kBox, {});
  // Three names after two queries; appending without a check would give six.
  EXPECT_EQ(run.c.sources.size(), 3u);
  EXPECT_EQ(kel::test::read_file(run.sources().at("card_passport_10_77_0_2.json")), first_card);
  EXPECT_EQ(run.c.boxes.size(), 2u);
  ASSERT_EQ(run.c.anchors.size(), 2u);
  add_clock_anchors(run.c);
  // With several anchors the first one collected becomes the manifest's single anchor.
  EXPECT_EQ(run.c.meta.clock_anchor, run.c.anchors[0]);
}

// Nobody at the address: every request runs into its time-out.
class BundleBoxSourcesSlow : public BundleBoxSources {};

// An address without a listener must cost a bounded time and still leave a full account: one skip
// entry for the box and one for each passport, plus a box record with an empty stamp. No report
// folder is made, as there was nothing to file.
TEST_F(BundleBoxSourcesSlow, SilentAddressIsSkippedWithinThirteenSeconds) {
  kel::test::PeerNamespace peer;  // the subnet exists, but 10.77.0.3 is nobody
  ASSERT_GT(peer.holder(), 0);
  Collected run;
  // The steady clock is used because a change of the wall clock must not alter the measured time.
  const auto start = std::chrono::steady_clock::now();
  query_bundle_box(run.c, "10.77.0.3", {});
  const auto took = std::chrono::steady_clock::now() - start;
  // The thirteen seconds of the test's name plus one second of slack.
  EXPECT_LT(took, 14s);
  EXPECT_EQ(run.c.meta.skipped, (std::vector<SkippedEntry>{{"stagebox:10.77.0.3", "http_5106_unreachable"},
                                                            {"card_passport_10_77_0_3.json", "unreachable"},
                                                            {"stagebox_diag_10_77_0_3.json", "unreachable"},
                                                            {"stagebox_mixer_10_77_0_3.json", "unreachable"}}));
  EXPECT_TRUE(run.c.anchors.empty());
  ASSERT_EQ(run.c.boxes.size(), 1u);
  EXPECT_EQ(run.c.boxes[0].build_stamp, "");
  EXPECT_FALSE(fs::exists(fs::path(stagebox_report_root()) / "stagebox-10.77.0.3"));
}

// The mixer server's routes against kel-mixer-emu on loopback.
TEST(BundleMixerSources, RoutesOfTheMixerEmulator) {
  // Each pass starts a mixer whose routes fail except the clock slip, or no mixer at all, and
  // checks that one good answer is enough for a document while none gives a skip entry.
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  kel::test::TempDir dir;
  // The seven routes that get a fault; each has a member in the document, which is checked for
  // null below.
  const std::vector<std::string> others = {
      "/api/v1/system/get-dashboard-snapshot", "/api/v1/system/get-system-stats", "/api/v1/system/get-diagnostics",
      "/api/v1/diag/snapshot", "/api/v1/system/get-glitch-diagnostics", "/api/v1/system/get-xrun-ledger",
      "/api/v1/system/get-pacing-status"};
  struct Case {
    const char* what;
    std::string fault_kind;  // given to every route but the clock slip; empty: no mixer at all
    bool document;
  };
  for (const Case& c : {Case{"only the clock slip answers", "404", true},
                        Case{"plain text elsewhere", "notjson", true}, Case{"nothing listens", "", false}}) {
    // Port 6111 keeps this emulator apart from the one in the end-to-end test, which answers on
    // 6110.
    std::vector<std::string> args = {KEL_MIXER_EMU_PATH, "--duration", "30", "--http-port", "6111"};
    for (const std::string& path : others) {
      args.push_back("--http-fault");
      args.push_back(path + "=" + c.fault_kind);
    }
    std::unique_ptr<ChildProcess> mixer;
    // In the last case the arguments are built but not used, and mixer stays null.
    if (!c.fault_kind.empty()) {
      mixer = std::make_unique<ChildProcess>(args, dir.file("mixer.out"), dir.file("mixer.err"));
      // Polls the clock slip route, the one without a fault, since no other could answer with 200
      // and JSON here.
      ASSERT_TRUE(kel::test::wait_for([] {
        const auto reply = kel::driver::http_request("GET", "127.0.0.1", 6111, "/api/v1/system/get-clock-slip", 300, {}, 65536);
        return reply && reply->status == 200;
      }, 15s, 100ms)) << kel::test::read_file(dir.file("mixer.err"));
    }
    // Points the collecting code at the emulator's port; the document's port member must repeat
    // it.
    kel::test::ScopedEnv port("KEL_MIXER_HTTP_PORT", "6111");
    Collected run;
    add_mixer_diagnostics(run.c, {});
    const auto src = run.sources();
    ASSERT_EQ(src.count("mixer_diagnostics.json"), c.document ? 1u : 0u) << c.what;
    EXPECT_TRUE(run.c.anchors.empty()) << c.what;  // the snapshot did not answer with JSON
    EXPECT_EQ(run.c.meta.mixer_build_stamp, "") << c.what;
    if (!c.document) {
      EXPECT_EQ(run.c.meta.skipped, (std::vector<SkippedEntry>{{"mixer_diagnostics.json", "kel_server_unreachable"}}));
      // Leaves the pass here because mixer is null and must not reach the terminate call at the
      // end.
      continue;
    }
    const auto doc = nlohmann::json::parse(kel::test::read_file(src.at("mixer_diagnostics.json")), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << c.what;
    EXPECT_EQ(doc["port"], 6111);
    EXPECT_TRUE(doc["clock_slip"].is_object()) << c.what;
    // A failed route and a reply that is not JSON look the same in the document: the member is
    // null and the others are unaffected.
    for (const char* member : {"dashboard", "system_stats", "diagnostics", "export_diagnostics", "glitch_diagnostics",
                               "xrun_ledger", "pacing_status"})
      EXPECT_TRUE(doc[member].is_null()) << c.what << " " << member;
    // Stopped and waited for, so that port 6111 is free again for the next pass.
    mixer->terminate();
    mixer->wait(5s);
  }
}

// The whole command: box in the peer namespace, mixer on loopback, one boot card.
TEST(BundleBoxEndToEnd, BundleWithBoxMixerAndCard) {
  // Runs the real command as a child, with box, mixer and card all answering, and checks that each
  // source reaches the archive and that the manifest joins them.
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  BoxRig box({"--build-stamp", "0.9.0+2026.11.20-abc123", "--report-node", "box-a"});
  ASSERT_TRUE(box.ready()) << box.err();
  kel::test::TempDir dir;
  ChildProcess mixer({KEL_MIXER_EMU_PATH, "--duration", "60"}, dir.file("mixer.out"), dir.file("mixer.err"));
  ASSERT_TRUE(mixer.started());
  // The snapshot route is awaited because the mixer's anchor and build stamp are expected from it.
  ASSERT_TRUE(kel::test::wait_for([] {
    const auto reply = kel::driver::http_request("GET", "127.0.0.1", 6110, "/api/v1/diag/snapshot", 300, {}, 65536);
    return reply && reply->status == 200;
  }, 15s, 100ms)) << kel::test::read_file(dir.file("mixer.err"));
  // The space is deliberate: the card's folder appears in the archive as "BOXCARD".
  const std::string card = dir.file("cards/BOX CARD");
  fs::create_directories(card + "/stagebox/reports");
  fs::create_directories(card + "/.kel-flash");
  ASSERT_TRUE(kel::test::write_file(card + "/version.json", "{\"release\":\"0.9.0\"}"));
  ASSERT_TRUE(kel::test::write_file(card + "/stagebox/reports/boot-001.txt", "boot ok\n"));
  // Even an empty hash file must come through, under the name flash_hashes.txt.
  ASSERT_TRUE(kel::test::write_file(card + "/.kel-flash/hashes", ""));

  const std::string zip = dir.file("bundle.zip");
  kel::test::ChildSetup setup;
  // Names the folder that holds the cards, not the card itself.
  setup.extra_env = {"KEL_OFFLINE_FLASH_ROOT=" + dir.file("cards")};
  ChildProcess cli({KEL_DRIVER_CLI_PATH, "bundle", "--box", kBox, "--out", zip}, dir.file("cli.out"),
                   dir.file("cli.err"), setup);
  ASSERT_TRUE(cli.started());
  EXPECT_EQ(cli.wait(60s), 0) << kel::test::read_file(dir.file("cli.err"));
  EXPECT_EQ(kel::test::read_file(dir.file("cli.out")), "{\"ok\":true,\"path\":\"" + zip + "\"}\n");
  std::map<std::string, std::string> entries;
  for (auto& e : kel::test::read_archive(zip)) entries[e.name] = e.data;
  for (const char* name : {"card_passport_10_77_0_2.json", "stagebox_diag_10_77_0_2.json",
                           "stagebox_mixer_10_77_0_2.json", "mixer_diagnostics.json", "clock_anchors.json",
                           "build_info.json", "offline_flash/BOXCARD/version.json",
                           "offline_flash/BOXCARD/stagebox/reports/boot-001.txt",
                           "offline_flash/BOXCARD/flash_hashes.txt", "offline_flash/BOXCARD/manifest_verification.json"})
    EXPECT_TRUE(entries.count(name)) << name;
  // The report's folder name contains the time of the run, so the entry is matched by its
  // beginning and its file name. rfind with position 0 can match only at the start.
  bool box_report = false;
  for (const auto& [name, data] : entries)
    box_report = box_report || (name.rfind("stagebox/box-a/", 0) == 0 && name.find("/sysinfo.json") != std::string::npos);
  EXPECT_TRUE(box_report);
  const auto manifest = nlohmann::json::parse(entries["bundle_manifest.json"], nullptr, false);
  ASSERT_TRUE(manifest.is_object()) << entries["bundle_manifest.json"];
  // The box comes first and the mixer second, so the single clock_anchor is the box's.
  EXPECT_EQ(manifest["clock_anchor"]["ip"], kBox);
  // Fatal, because the next line reads the second anchor.
  ASSERT_EQ(manifest["clock_anchors"].size(), 2u);
  EXPECT_EQ(manifest["clock_anchors"][1]["node_id"], "kel-server");
  EXPECT_EQ(manifest["mixer_build_stamp"], "kel-mixer-emu");
  EXPECT_EQ(manifest["boxes"][0]["build_stamp"], "0.9.0+2026.11.20-abc123");
  const auto build = nlohmann::json::parse(entries["build_info.json"], nullptr, false);
  // build_info.json must repeat the address and the mixer stamp that the manifest gives, so the
  // two documents agree.
  EXPECT_EQ(build["boxes"][0]["ip"], kBox);
  EXPECT_EQ(build["mixer_build_stamp"], "kel-mixer-emu");
  const auto mixer_doc = nlohmann::json::parse(entries["mixer_diagnostics.json"], nullptr, false);
  EXPECT_EQ(mixer_doc["port"], 6110);
  EXPECT_TRUE(mixer_doc["clock_slip"].is_object());
  mixer.terminate();
  mixer.wait(5s);
}

}  // namespace
}  // namespace kel::cli
