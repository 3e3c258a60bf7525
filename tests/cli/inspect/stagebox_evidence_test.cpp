// The stagebox report pass: report selection, telemetry, error-log and log rules.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/inspect/box_diagnostics_evidence.h"
#include "cli/inspect/stagebox_evidence.h"
#include "cli/inspect/stagebox_log_scan.h"
#include "cli/inspect/stagebox_report_selection.h"
#include "tests/cli/inspect/inspect_test_support.h"

namespace {

using kel::cli::BundleEntryMap;
using kel::cli::BundleInspection;
using kel::cli::InspectionContext;
using kel::cli::TimelineEvent;
using Strings = std::vector<std::string>;

// Checks how stagebox reports inside a bundle turn into findings, evidence, signals and timeline
// events. Tests of the whole pass give run a map from entry name to text; it lets the diagnostics
// walk fill an inspection context and hands that same context to the stagebox pass, so box keys
// and xrun counts found by the walk steer how the reports are read. PassOut owns the record and
// signals the context writes to and carries them back to the test. The name parser, key set, xrun
// lookup and log scan are also called directly, where one rule can be shown without a whole
// bundle.
struct PassOut {
  BundleInspection record;
  kel::cli::VerdictSignals signals;
};

// The diagnostics walk, then the stagebox pass, as the inspection runs them.
PassOut run(const BundleEntryMap& entries, BundleInspection start = {}) {
  // The context writes into r, so r has to exist before it and outlive both scans. A case can pass
  // start to seed the record, for example with a clock offset.
  PassOut r{std::move(start), {}};
  InspectionContext c{entries, r.record, r.signals};
  kel::cli::scan_box_diagnostics(c);
  // Drops what the diagnostics walk reported itself, so the expectations cover the stagebox pass
  // alone. The context is kept, since the second pass needs the tables the walk left in it. The
  // timeline is not cleared, so events from the walk would still be counted.
  r.record.findings.clear();
  r.record.evidence.clear();
  // Assigned in place, so the context goes on writing to the same object.
  r.signals = {};
  kel::cli::scan_stagebox_reports(c);
  return r;
}

TEST(StageboxReportSelection, EntryNamesGiveBoxKeyAndFolder) {
  std::string_view key;
  std::string_view folder;
  ASSERT_TRUE(kel::cli::parse_stagebox_entry_name("stagebox/node1/2025-01-02/10-11-12_ondemand/stagebox.log", &key,
                                                  &folder));
  // The key is the first two path parts and the folder is the name up to its last slash, so files
  // of one report share a folder.
  EXPECT_EQ(key, "stagebox/node1");
  EXPECT_EQ(folder, "stagebox/node1/2025-01-02/10-11-12_ondemand");
  ASSERT_TRUE(kel::cli::parse_stagebox_entry_name("stagebox/node1/x", &key, &folder));
  // A file directly under the box has no report folder of its own, so key and folder are equal.
  EXPECT_EQ(folder, "stagebox/node1");
  // Refused names: one with nothing below the box, one outside stagebox/, and one where stagebox/
  // is not at the very start.
  EXPECT_FALSE(kel::cli::parse_stagebox_entry_name("stagebox/node1", &key, &folder));
  EXPECT_FALSE(kel::cli::parse_stagebox_entry_name("sysinfo.json", &key, &folder));
  EXPECT_FALSE(kel::cli::parse_stagebox_entry_name("x/stagebox/node1/a", &key, &folder));
}

TEST(StageboxReportSelection, KnownKeysMatchAtWordBounds) {
  const struct {
    // Keys are spelled with underscores while the box keeps its dots, so the match has to find
    // 10_0_0_7 in stagebox-10.0.0.7.
    Strings diag_keys;
    const char* box;
    bool known;
  } cases[] = {
      {{}, "stagebox/anything", true},
      {{"10_0_0_7"}, "stagebox/stagebox-10.0.0.7", true},
      {{"10_0_0_7"}, "stagebox/sb-02", false},
      {{"10_0_0_1"}, "stagebox/stagebox-10.0.0.17", false},
      {{"10_0_0_1", "10_0_0_17"}, "stagebox/stagebox-10.0.0.17", true},
      {{""}, "stagebox/sb-02", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    kel::cli::BoxKeySet keys;
    for (const std::string& key : c.diag_keys) keys.add(key);
    EXPECT_EQ(kel::cli::is_known_box_key(keys, c.box), c.known);
  }
}

TEST(StageboxEvidence, OnlyTheNewestReportOfABoxIsRead) {
  // The two reports carry different faults, so the findings tell which one was read: ber_errors
  // from the first day, packets_lost from the second.
  const PassOut r = run({
      {"stagebox/node1/2025-01-01/09-00-00_boot/sysinfo.json", R"({"ok":true,"ber_errors":1})"},
      {"stagebox/node1/2025-01-02/08-00-00_ondemand/sysinfo.json", R"({"ok":true,"packets_lost":2})"},
      {"stagebox/node1/2025-01-02/08-00-00_ondemand/notes.txt", "x"},
  });
  EXPECT_EQ(r.record.findings, Strings{"stagebox_link_errors"});
  // The evidence line prints the three link counters together, zeros included, once one of them
  // gives a finding.
  EXPECT_EQ(r.record.evidence,
            Strings{"stagebox/node1/2025-01-02/08-00-00_ondemand/sysinfo.json: packets_lost=2, hw_crc_errors=0, "
                    "link_flaps=0"});
  EXPECT_FALSE(r.signals.prbs_bit_errors);
  EXPECT_TRUE(r.signals.network_fault);
}

TEST(StageboxEvidence, ASecondReportOfTheSameSecondIsTheNewest) {
  // In whole entry names '-' sorts before '/', so ondemand-2/sysinfo.json comes ahead of
  // ondemand/sysinfo.json. Compared as bare folder names, ondemand-2 is the later one. Taking the
  // last entry name as the newest would read ber_errors here instead of packets_lost.
  const PassOut r = run({
      {"stagebox/node1/2025-01-02/08-00-00_ondemand-2/sysinfo.json", R"({"ok":true,"packets_lost":2})"},
      {"stagebox/node1/2025-01-02/08-00-00_ondemand/sysinfo.json", R"({"ok":true,"ber_errors":1})"},
  });
  EXPECT_EQ(r.record.findings, Strings{"stagebox_link_errors"});
}

TEST(StageboxEvidence, AReportCutShortIsNeverTakenForTheNewest) {
  // The 09-00-00 folder has the later name but nothing in its files, so the choice falls back to
  // 08-00-00. The .incoming- folder holds ber_errors, which would show up as another finding if it
  // were read.
  const PassOut r = run({
      {"stagebox/node1/2025-01-02/08-00-00_ondemand/sysinfo.json", R"({"ok":true,"packets_lost":2})"},
      {"stagebox/node1/2025-01-02/09-00-00_ondemand/sysinfo.json", ""},  // emptied by a full disk
      {"stagebox/node1/2025-01-02/09-00-00_ondemand/stagebox.log", ""},
      {"stagebox/node1/2025-01-02/.incoming-Ab12Cd/sysinfo.json", R"({"ok":true,"ber_errors":1})"},
  });
  EXPECT_EQ(r.record.findings, Strings{"stagebox_link_errors"});
  EXPECT_EQ(r.record.evidence,
            Strings{"stagebox/node1/2025-01-02/08-00-00_ondemand/sysinfo.json: packets_lost=2, hw_crc_errors=0, "
                    "link_flaps=0"});
}

TEST(StageboxEvidence, DiagnosticsKeysChooseTheBoxes) {
  const BundleEntryMap reports = {
      {"stagebox/stagebox-10.0.0.7/d/t/sysinfo.json", R"({"ok":true,"ber_errors":1})"},
      {"stagebox/sb-02/d/t/sysinfo.json", R"({"ok":true,"ber_lock_losses":2})"},
  };
  BundleEntryMap with_diag = reports;
  with_diag["stagebox_diag_10.0.0.7.json"] = R"({"ok":true})";
  EXPECT_EQ(run(with_diag).record.evidence,
            Strings{"stagebox/stagebox-10.0.0.7/d/t/sysinfo.json: ber_errors=1, ber_lock_losses=0"});
  // Without diagnostics both boxes are read, in name order: "sb-" sorts before "st". Lock losses
  // give evidence even with ber_errors at 0.
  EXPECT_EQ(run(reports).record.evidence,
            (Strings{"stagebox/sb-02/d/t/sysinfo.json: ber_errors=0, ber_lock_losses=2",
                     "stagebox/stagebox-10.0.0.7/d/t/sysinfo.json: ber_errors=1, ber_lock_losses=0"}));
  // A diagnostics key that names none of the report boxes filters nothing.
  BundleEntryMap other_diag = reports;
  other_diag["stagebox_diag_10.0.0.9.json"] = R"({"ok":true})";
  EXPECT_EQ(run(other_diag).record.findings.size(), 2u);
}

// Findings and evidence are compared whole and in order, so an empty list asserts that nothing was
// reported. box_data_seen can be true without a fault, since it says that box telemetry was
// recognised. In this table box_side_fault goes with xrun findings and stays false for link
// errors.
struct StageboxTelemetryCase {
  const char* name;
  BundleEntryMap entries;
  Strings findings;
  Strings evidence;
  bool box_data_seen;
  bool box_side_fault;
};

TEST(StageboxEvidence, TelemetryRules) {
  const std::string t = "stagebox/node-a/d/t/sysinfo.json";
  // The address in t1 is a prefix of the one in t17, which tells a match at word bounds from a
  // plain substring match.
  const std::string t17 = "stagebox/sb-10.0.0.17/d/t/sysinfo.json";
  const std::string t1 = "stagebox/sb-10.0.0.1/d/t/sysinfo.json";
  // The run's own xrun count comes first, then the count from diagnostics, then the lifetime
  // alsa_xruns, which is reported at 2 but not at 1. A present 0 still wins: alsa_xruns_in_run 0
  // hides a lifetime 9. In the row with a star and two boxes, t1 has its own key with 0, and the
  // box named other is left unread because the diagnostics key names t1 and not it, so the star's
  // 4 is not reported.
  const StageboxTelemetryCase cases[] = {
      {"sysinfo outside stagebox/", {{"sysinfo.json", R"({"node_id":"x","playback_xruns":1})"}},
       {"stagebox_alsa_xruns"}, {"sysinfo.json: alsa_xruns_in_run=0, playback_xruns=1"}, true, true},
      {"ok alone", {{t, R"({"ok":true})"}}, {}, {}, true, false},
      {"no ok or node_id", {{t, R"({"ber_errors":3})"}}, {}, {}, false, false},
      {"alsa_xruns 1", {{t, R"({"ok":true,"alsa_xruns":1})"}}, {}, {}, true, false},
      {"alsa_xruns 2", {{t, R"({"ok":true,"alsa_xruns":2})"}}, {"stagebox_alsa_xruns"},
       {t + ": alsa_xruns_in_run=2, playback_xruns=0"}, true, true},
      {"run count present wins", {{t, R"({"ok":true,"alsa_xruns_in_run":0,"alsa_xruns":9})"}}, {}, {}, true, false},
      {"count from the diagnostics",
       {{"stagebox_diag_node-a.json", R"({"alsa_runtime":{"xruns_in_run":5}})"},
        {t, R"({"ok":true,"alsa_xruns":0})"}},
       {"stagebox_alsa_xruns"}, {t + ": alsa_xruns_in_run=5, playback_xruns=0"}, true, true},
      {"zero from the diagnostics hides the lifetime count",
       {{"stagebox_diag_node-a.json", R"({"alsa_runtime":{"xruns_in_run":0}})"}, {t, R"({"ok":true,"alsa_xruns":9})"}},
       {}, {}, true, false},
      {"link flaps alone", {{t, R"({"ok":true,"link_flaps":3})"}}, {}, {}, true, false},
      {"crc errors", {{t, R"({"ok":true,"hw_crc_errors":1,"link_flaps":3})"}}, {"stagebox_link_errors"},
       {t + ": packets_lost=0, hw_crc_errors=1, link_flaps=3"}, true, false},
      {"a key of another box is no match at a longer number",
       {{"stagebox_diag_10.0.0.1.json", R"({"alsa_runtime":{"xruns_in_run":5}})"},
        {"stagebox_diag_10.0.0.17.json", R"({"alsa_runtime":{"xruns_in_run":0}})"},
        {t17, R"({"ok":true})"}, {t1, R"({"ok":true})"}},
       {"stagebox_alsa_xruns"}, {t1 + ": alsa_xruns_in_run=5, playback_xruns=0"}, true, true},
      {"star with two boxes applies only where no box key matches",
       {{"kernel_diag.json", R"({"alsa_runtime":{"xruns_in_run":4}})"},
        {"stagebox_diag_10.0.0.1.json", R"({"alsa_runtime":{"xruns_in_run":0}})"},
        {t1, R"({"ok":true})"}, {"stagebox/other/d/t/sysinfo.json", R"({"ok":true})"}},
       {}, {}, true, false},
      {"star alone applies",
       {{"kernel_diag.json", R"({"alsa_runtime":{"xruns_in_run":4}})"}, {t, R"({"ok":true})"}},
       {"stagebox_alsa_xruns"}, {t + ": alsa_xruns_in_run=4, playback_xruns=0"}, true, true},
  };
  for (const StageboxTelemetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PassOut r = run(c.entries);
    EXPECT_EQ(r.record.findings, c.findings);
    EXPECT_EQ(r.record.evidence, c.evidence);
    EXPECT_EQ(r.signals.box_data_seen, c.box_data_seen);
    EXPECT_EQ(r.signals.box_side_fault, c.box_side_fault);
  }
}

TEST(StageboxEvidence, StarKeyWithTwoBoxes) {
  // The "*" count of a diagnostics entry without a box key sorts first but gives way to a box's own
  // key.
  kel::cli::BoxEvidenceTables tables;
  tables.alsa_run_xruns = {{"*", 7}, {"10_0_0_1", 0}, {"10_0_0_2", 3}};
  // Built once from the table and used again after the star is erased below.
  const kel::cli::BoxKeySet keys = kel::cli::run_xrun_keys(tables);
  // A box's own 0 is a real count and beats the star's 7.
  EXPECT_EQ(kel::cli::diag_run_xruns_for(tables, keys, "stagebox/sb-10.0.0.1/d/sysinfo.json"), 0u);
  EXPECT_EQ(kel::cli::diag_run_xruns_for(tables, keys, "stagebox/sb-10.0.0.2/d/sysinfo.json"), 3u);
  // 10_0_0_1 is followed by another digit here, so no box key matches and the star's 7 is used.
  EXPECT_EQ(kel::cli::diag_run_xruns_for(tables, keys, "stagebox/sb-10.0.0.17/d/sysinfo.json"), 7u);
  tables.alsa_run_xruns.erase("*");
  // With the star gone the answer is nullopt and not 0, which keeps "no count" apart from "no
  // xruns".
  EXPECT_EQ(kel::cli::diag_run_xruns_for(tables, keys, "stagebox/sb-10.0.0.17/d/sysinfo.json"), std::nullopt);
}

TEST(BoxKeySet, FindsTheLeastKeyAtWordBounds) {
  // A key matches where it is bounded on both sides by an underscore or an end of the text.
  // Underscores inside the key do not serve as bounds: _box is found in stagebox__box_1, where one
  // more underscore precedes it, but not in stagebox_x_box_1, where an x does.
  const struct {
    std::vector<std::string> keys;
    const char* text;
    // The least key in sort order wins, not the leftmost or longest: x_node_a_b holds node_a, a
    // and b, and the answer is a.
    std::optional<std::string> first;
  } cases[] = {
      {{}, "stagebox_10_0_0_1", std::nullopt},
      {{""}, "stagebox_10_0_0_1", std::nullopt},
      {{"10_0_0_1"}, "stagebox_10_0_0_17_x", std::nullopt},
      {{"10_0_0_1"}, "x10_0_0_1", std::nullopt},
      {{"10_0_0_1"}, "10_0_0_1", "10_0_0_1"},
      {{"10_0_0_1", "10_0_0_17"}, "stagebox_10_0_0_17_x", "10_0_0_17"},
      {{"node_a", "a", "b"}, "x_node_a_b", "a"},
      {{"_box"}, "stagebox__box_1", "_box"},
      {{"_box"}, "stagebox_x_box_1", std::nullopt},
      {{"box_", "a"}, "box__a", "a"},
      {{"box_"}, "box__a", "box_"},
      {{"1"}, "1_1", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    kel::cli::BoxKeySet keys;
    for (const std::string& key : c.keys) keys.add(key);
    const std::optional<std::string_view> got = keys.first_in(c.text);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.first);
  }
}

TEST(StageboxEvidence, ErrorLogRules) {
  const std::string e = "stagebox/10.0.0.7/d/t/stagebox.err";
  // A run count of 0 in the error log is no finding, while 3 is a finding and a box fault. A box
  // that did not answer sets its own signal and is not blamed as faulty.
  const struct {
    const char* name;
    const char* text;
    Strings findings;
    Strings evidence;
    bool unreachable;
    bool box_side_fault;
  } cases[] = {
      {"unreachable", "stagebox 10.0.0.7 did not answer on HTTP 5106\n", {"stagebox_http_unreachable"},
       {e + ": stagebox did not answer on HTTP 5106"}, true, false},
      {"run xruns 0", "capture xruns_run=0\n", {}, {}, false, false},
      {"run xruns 3", "capture xruns_run=3\n", {"stagebox_err_capture_xruns_run"}, {e + ": xruns_run=3"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PassOut r = run({{e, c.text}});
    EXPECT_EQ(r.record.findings, c.findings);
    EXPECT_EQ(r.record.evidence, c.evidence);
    EXPECT_EQ(r.signals.box_unreachable, c.unreachable);
    EXPECT_EQ(r.signals.box_side_fault, c.box_side_fault);
    // An error log alone is not box data. decide_verdict passes over the unreachable verdict once
    // box_data_seen is set, so setting it here would hide that verdict.
    EXPECT_FALSE(r.signals.box_data_seen);
  }
  // The error log's lines of interest go to the timeline too.
  const PassOut r = run({{e, "ERROR capture stalled\nfine\n"}});
  ASSERT_EQ(r.record.timeline.size(), 1u);
  EXPECT_EQ(r.record.timeline[0].summary, "ERROR capture stalled");
}

TEST(StageboxLogScan, LinesOfInterestBecomeEvents) {
  std::vector<TimelineEvent> timeline;
  // The offset of 100 is added to the box's mono value: 5000 becomes 5100 and 7 becomes 107. The
  // timestamp is the bracketed time if there is one, else box_mono= with the value, else empty
  // with host time 0. The carriage return is dropped, and the last line counts without a newline.
  kel::cli::scan_stagebox_log("[2025-01-02T10:11:12.000+0100 mono=5000 ep=1 seq=2] [Tuning] depth 3\r\n"
                              "plain line\n"
                              "\n"
                              "XRUN capture mono=7\n"
                              "[mono=9] WARN low\n"
                              "[no time] Link is down",
                              100, timeline);
  const std::vector<TimelineEvent> expected = {
      {5100, "2025-01-02T10:11:12.000+0100", "stagebox",
       "[2025-01-02T10:11:12.000+0100 mono=5000 ep=1 seq=2] [Tuning] depth 3"},
      {107, "box_mono=7", "stagebox", "XRUN capture mono=7"},
      {109, "box_mono=9", "stagebox", "[mono=9] WARN low"},
      {0, "", "stagebox", "[no time] Link is down"},
  };
  EXPECT_EQ(timeline, expected);

  timeline.clear();
  // Without an offset the box time cannot be placed on the host clock, so the event gets 0 but
  // keeps its box_mono label.
  kel::cli::scan_stagebox_log("XRUN capture mono=7\n", std::nullopt, timeline);
  EXPECT_EQ(timeline, (std::vector<TimelineEvent>{{0, "box_mono=7", "stagebox", "XRUN capture mono=7"}}));
}

TEST(StageboxLogScan, KeepsTheLast64LinesAnd180BytesOfEach) {
  std::string log;
  // Quiet lines between the errors show that the limit counts lines of interest: of ERROR 0 to 99
  // the last 64 stay, which starts at 100 - 64 = 36.
  for (int i = 0; i < 100; ++i) log += "ERROR " + std::to_string(i) + "\nquiet\n";
  std::vector<TimelineEvent> timeline;
  kel::cli::scan_stagebox_log(log, std::nullopt, timeline);
  ASSERT_EQ(timeline.size(), 64u);
  EXPECT_EQ(timeline.front().summary, "ERROR 36");
  EXPECT_EQ(timeline.back().summary, "ERROR 99");

  timeline.clear();
  // 5 + 195 gives 200 bytes, which is cut to 180 plus three dots, 183 in all.
  const std::string line = "WARN " + std::string(195, 'x');
  kel::cli::scan_stagebox_log(line, std::nullopt, timeline);
  ASSERT_EQ(timeline.size(), 1u);
  EXPECT_EQ(timeline[0].summary.size(), 183u);
  EXPECT_EQ(timeline[0].summary, line.substr(0, 180) + "...");
}

TEST(StageboxEvidence, LogsAreAnchoredThroughTheirBox) {
  BundleInspection start;
  start.have_clock_anchor = true;
  // The pass adds this offset to the box times: mono=1 in dmesg.log becomes 101 and mono=5000 in
  // stagebox.log becomes 5100.
  start.clock_offset_ns = 100;
  start.clock_anchors.push_back({"10.0.0.7", "", 100, 1.0});
  const PassOut r = run({{"stagebox/10.0.0.7/d/t/stagebox.log",
                          "[2025-01-02T10:11:12.000+0100 mono=5000 ep=1 seq=2] [Tuning] x\n"},
                         {"stagebox/10.0.0.7/d/t/dmesg.log", "xrun mono=1\n"}},
                        start);
  // Both logs of the report folder are read, and lower-case xrun counts as a line of interest too.
  ASSERT_EQ(r.record.timeline.size(), 2u);
  EXPECT_EQ(r.record.timeline[0].host_mono_ns, 101u);  // dmesg.log sorts first
  EXPECT_EQ(r.record.timeline[1].host_mono_ns, 5100u);
  EXPECT_EQ(r.record.timeline[1].timestamp, "2025-01-02T10:11:12.000+0100");
}

}  // namespace
