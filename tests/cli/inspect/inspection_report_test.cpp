// The text and JSON reports byte for byte, and the inspect command's arguments and exit status.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/inspect/inspect_bundle.h"
#include "cli/inspect/inspect_command.h"
#include "cli/inspect/inspection_report.h"
#include "tests/support/bundle_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using kel::cli::BundleInspection;
using kel::test::BundleFixture;

// A bundle with a manifest and its anchor, build information, the panel state, a telemetry snapshot
// with an incident and a driver log with receive pauses.
BundleFixture full_bundle() {
  // The order of the add calls is part of the expected reports, which list the entries as they
  // stand in the archive. The manifest comes last and still supplies the release and the driver
  // stamp.
  BundleFixture f;
  // The gap of 5200.25 is printed as 5200.2, with one decimal. One sample before the incident and
  // two after it become window=1/2 in the timeline.
  f.add("driver_telemetry.json",
        R"({"shm_available":true,"callback_gap_max_us":5200.25,"host_skips_in":2,"tx_slice_drops":0,
            "rx_gap_max_us":300.0,"incidents":[{"id":1,"stream":"in","kind":1,"epoch":1,"seq":2,"mono_ns":2500,
            "wall_iso":"2026-01-02T03:04:05.500+0100","frames":32,"pre_samples":[{}],"post_samples":[{},{}],
            "summary":"callback late"}]})");
  // The first two lines become timeline events. The third supplies only the longest pause, 4.25
  // ms, for the evidence and does not appear as an event.
  f.add("KelvaneAudio.log",
        "[2026-01-02T03:04:05.000+0100 mono=1000 ep=1 seq=1] === KelvaneAudio driver log started === build=1.4.0\n"
        "[2026-01-02T03:04:05.002+0100 mono=3000 ep=1 seq=2] Stagebox#0 [Event] t=3000 kind=rx_pause value=4\n"
        "[2026-01-02T03:04:06.000+0100 mono=4000 ep=1 seq=3] Stagebox#0 паузы приёма, распределение мс: макс 4.25\n");
  // Its release 9.9 loses against the 1.4.0 of the manifest, while the mixer stamp has no other
  // source here and is taken over.
  f.add("build_info.json", R"({"release":"9.9","mixer_build_stamp":"mx-2","boxes":[{"ip":"10.0.0.7","build_match":false}]})");
  f.add("panel_state.json", R"({"boxes":[{"ip":"10.0.0.7","no_local_address":true,"build_match":false}]})");
  // A folder entry, which the expected count of 5 leaves out.
  f.add("measurements/", "", kel::test::ZipMethod::kStored);
  // The offset is the middle of the host times minus the middle of the box times: 1200000 - 550000
  // = 650000 ns. The round trip is the host span less the time spent in the box: 400000 - 100000 =
  // 300000 ns, shown as 300.0 us.
  f.add("bundle_manifest.json",
        R"({"schema_version":2,"release":"1.4.0","driver_build_stamp":"1.4.0+2026.01.02-abc",
            "clock_anchors":[{"ip":"10.0.0.7","node_id":"sb-1","host_t0_ns":1000000,"host_t1_ns":1400000,
            "box_rx_mono_ns":500000,"box_tx_mono_ns":600000}]})");
  return f;
}

struct CommandRun {
  // Not a status that the cases expect, so a run that set no code could not pass for one that did.
  int code = -1;
  std::string out;
  std::string err;
};

CommandRun run_inspect(std::vector<std::string> args) {
  // The program and command names take the first two places, so the tests pass only what a user
  // types after `inspect`.
  args.insert(args.begin(), {"kel-driver-cli", "inspect"});
  std::vector<const char*> argv;
  // The pointers refer to the strings in args, which must not change from here until the command
  // has returned.
  for (const std::string& a : args) argv.push_back(a.c_str());
  // Ends the array as for main; the count passed below comes from args and leaves it out.
  argv.push_back(nullptr);
  std::ostringstream out, err;
  CommandRun r;
  r.code = kel::cli::run_inspect_command(static_cast<int>(args.size()), argv.data(), out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Starts after the title and the archive line, because the path differs from run to run and is put
// in by the test. The events are ordered by their monotonic time: the incident at 2500 stands
// between the log lines at 1000 and 3000, although its wall clock time is later than both.
const std::string kFullText =
    "Entries:         5 (manifest v2 present)\n"
    "Build:           release=1.4.0 driver=1.4.0+2026.01.02-abc mixer=mx-2 [MISMATCH]\n"
    "Clock Anchor:    offset_ns=650000 rtt_us=300.0 boxes=1\n"
    "Primary Suspect: network_burst_loss_or_jitter\n"
    "Verdict:         Первопричина в сетевом тракте: потери пакетов, пачечный джиттер, ошибки CRC или отсутствие "
    "локального адреса подсети.\n"
    "\n"
    "Evidence:\n"
    "  - build_info.json: build_match=false for box 10.0.0.7\n"
    "  - panel_state.json: stagebox beacon heard without local subnet IPv4 address (10.0.0.7)\n"
    "  - driver_telemetry.json: callback_gap_max_us=5200.2, host_skips_in=2, tx_slice_drops=0\n"
    "  - KelvaneAudio.log: rx_pause_events=1, worst_rx_pause_ms=4.25\n"
    "\n"
    "Correlated Timeline (3 events):\n"
    "  [driver_log] mono=1000 2026-01-02T03:04:05.000+0100 — === KelvaneAudio driver log started === build=1.4.0\n"
    "  [driver_shm] mono=2500 2026-01-02T03:04:05.500+0100 — incident stream=in kind=1 frames=32 ep=1 seq=2 "
    "window=1/2 (callback late)\n"
    "  [driver_log] mono=3000 2026-01-02T03:04:05.002+0100 — Stagebox#0 [Event] t=3000 kind=rx_pause value=4\n";

// The members are in alphabetical order, the order in which nlohmann/json keeps the keys of an
// object by default. That puts zip_path last, so the test can append it with the path of the run.
const std::string kFullJsonHead = R"json({
  "archive_opened": true,
  "blind_spots": [],
  "build_mismatch": true,
  "clock_anchors": [
    {
      "ip": "10.0.0.7",
      "node_id": "sb-1",
      "offset_ns": 650000,
      "rtt_us": 300.0
    }
  ],
  "clock_offset_ns": 650000,
  "clock_rtt_us": 300.0,
  "driver_build_stamp": "1.4.0+2026.01.02-abc",
  "entries": [
    "driver_telemetry.json",
    "KelvaneAudio.log",
    "build_info.json",
    "panel_state.json",
    "bundle_manifest.json"
  ],
  "entry_count": 5,
  "evidence": [
    "build_info.json: build_match=false for box 10.0.0.7",
    "panel_state.json: stagebox beacon heard without local subnet IPv4 address (10.0.0.7)",
    "driver_telemetry.json: callback_gap_max_us=5200.2, host_skips_in=2, tx_slice_drops=0",
    "KelvaneAudio.log: rx_pause_events=1, worst_rx_pause_ms=4.25"
  ],
  "findings": [
    "build_mismatch",
    "subnet_no_local_address",
    "driver_shm_host_stall",
    "driver_log_rx_pause"
  ],
  "has_manifest": true,
  "have_clock_anchor": true,
  "manifest_schema_version": 2,
  "mixer_build_stamp": "mx-2",
  "primary_suspect": "network_burst_loss_or_jitter",
  "release": "1.4.0",
  "timeline": [
    {
      "host_mono_ns": 1000,
      "source": "driver_log",
      "summary": "=== KelvaneAudio driver log started === build=1.4.0",
      "timestamp": "2026-01-02T03:04:05.000+0100"
    },
    {
      "host_mono_ns": 2500,
      "source": "driver_shm",
      "summary": "incident stream=in kind=1 frames=32 ep=1 seq=2 window=1/2 (callback late)",
      "timestamp": "2026-01-02T03:04:05.500+0100"
    },
    {
      "host_mono_ns": 3000,
      "source": "driver_log",
      "summary": "Stagebox#0 [Event] t=3000 kind=rx_pause value=4",
      "timestamp": "2026-01-02T03:04:05.002+0100"
    }
  ],
  "verdict_summary": "Первопричина в сетевом тракте: потери пакетов, пачечный джиттер, ошибки CRC или отсутствие локального адреса подсети.",
)json";

// The JSON report of a record with empty lists; the members that differ come from the caller.
std::string empty_json(const std::string& path, bool opened, const std::string& blind_spots, const std::string& suspect,
                       const std::string& verdict) {
  // The texts are put in as they are, without escaping, so a path or verdict must hold no quotes,
  // backslashes or control characters. The blind spots come as finished JSON, with the indentation
  // that the report would give them.
  return std::string("{\n  \"archive_opened\": ") + (opened ? "true" : "false") + ",\n  \"blind_spots\": " +
         blind_spots +
         ",\n"
         "  \"build_mismatch\": false,\n"
         "  \"clock_anchors\": [],\n"
         "  \"clock_offset_ns\": 0,\n"
         "  \"clock_rtt_us\": 0.0,\n"
         "  \"driver_build_stamp\": \"\",\n"
         "  \"entries\": [],\n"
         "  \"entry_count\": 0,\n"
         "  \"evidence\": [],\n"
         "  \"findings\": [],\n"
         "  \"has_manifest\": false,\n"
         "  \"have_clock_anchor\": false,\n"
         "  \"manifest_schema_version\": 0,\n"
         "  \"mixer_build_stamp\": \"\",\n"
         "  \"primary_suspect\": \"" +
         suspect +
         "\",\n"
         "  \"release\": \"\",\n"
         "  \"timeline\": [],\n"
         "  \"verdict_summary\": \"" +
         verdict + "\",\n  \"zip_path\": \"" + path + "\"\n}\n";
}

const std::string kTitle = "=== Kelvane Audio Diagnostic Bundle Inspection ===\n";
const std::string kClean = "Аномалий звукового тракта в архиве не обнаружено.";

TEST(InspectionReport, GoldenReportsOfAnUnreadableAnEmptyAndAFullBundle) {
  kel::test::TempDir dir;
  ASSERT_TRUE(full_bundle().write(dir.file("full.zip")));
  ASSERT_TRUE(BundleFixture().write(dir.file("empty.zip")));
  const std::string missing = dir.file("missing.zip");
  const std::string unreadable_verdict = "Не удалось открыть ZIP-архив: " + missing;

  const BundleInspection unreadable = kel::cli::inspect_bundle(missing);
  // Without an archive the text report ends at the status line. The JSON report below keeps its
  // full set of members, so a reader finds the same keys in both cases.
  EXPECT_EQ(kel::cli::inspection_to_text(unreadable),
            kTitle + "Archive:         " + missing + "\nStatus:          ERROR (" + unreadable_verdict + ")\n");
  EXPECT_EQ(kel::cli::inspection_to_json(unreadable),
            empty_json(missing, false, "[]", "unreadable_archive", unreadable_verdict));

  // An archive that opens but holds nothing gets the normal report. Sections with no content, such
  // as the build line, the evidence and the timeline, are left out of the text, while the JSON
  // shows them as empty values.
  const BundleInspection empty = kel::cli::inspect_bundle(dir.file("empty.zip"));
  EXPECT_EQ(kel::cli::inspection_to_text(empty),
            kTitle + "Archive:         " + dir.file("empty.zip") +
                "\n"
                "Entries:         0 (legacy archive without manifest)\n"
                "Primary Suspect: clean\n"
                "Verdict:         " +
                kClean +
                "\n"
                "\n"
                "Missing / Legacy Gaps:\n"
                "  - legacy_bundle_without_manifest\n"
                "  - driver_log_missing\n");
  EXPECT_EQ(kel::cli::inspection_to_json(empty),
            empty_json(dir.file("empty.zip"), true,
                       "[\n    \"legacy_bundle_without_manifest\",\n    \"driver_log_missing\"\n  ]", "clean", kClean));

  const BundleInspection full = kel::cli::inspect_bundle(dir.file("full.zip"));
  // Whole reports are compared, so a change to a label, a space or the order of lines shows up
  // here and needs the expected text changed with it.
  EXPECT_EQ(kel::cli::inspection_to_text(full), kTitle + "Archive:         " + dir.file("full.zip") + "\n" + kFullText);
  EXPECT_EQ(kel::cli::inspection_to_json(full), kFullJsonHead + "  \"zip_path\": \"" + dir.file("full.zip") + "\"\n}\n");
}

TEST(InspectionReport, TextLinesFollowWhatTheRecordHolds) {
  BundleInspection r;
  r.archive_opened = true;
  r.zip_path = "b.zip";
  // One known stamp is enough for the build line; the missing release and driver stamp are shown
  // as a dash.
  r.mixer_build_stamp = "mx";
  r.primary_suspect = "clean";
  r.verdict_summary = "v";
  // Set while the list of anchors stays empty, which gives the line with boxes=0: the flag decides
  // whether it is printed, not the list.
  r.have_clock_anchor = true;
  r.clock_offset_ns = -12;
  // Rounded to one decimal: 1234.56 becomes 1234.6.
  r.clock_rtt_us = 1234.56;
  // The first event has neither a monotonic time nor a timestamp, and both are left out of its
  // line instead of being printed as zero or blank.
  r.timeline = {{0, "", "offline_flash", "boot"}, {5, "T", "driver_log", "s"}};
  EXPECT_EQ(kel::cli::inspection_to_text(r), kTitle +
                                                 "Archive:         b.zip\n"
                                                 "Entries:         0 (legacy archive without manifest)\n"
                                                 "Build:           release=- driver=- mixer=mx\n"
                                                 "Clock Anchor:    offset_ns=-12 rtt_us=1234.6 boxes=0\n"
                                                 "Primary Suspect: clean\n"
                                                 "Verdict:         v\n"
                                                 "\n"
                                                 "Correlated Timeline (2 events):\n"
                                                 "  [offline_flash] — boot\n"
                                                 "  [driver_log] mono=5 T — s\n");
  // Now the release and both stamps are empty. The build line must vanish even though the mismatch
  // flag is set in the next line, since there would be nothing to show beside it.
  r.mixer_build_stamp.clear();
  r.build_mismatch = true;
  r.clock_rtt_us = 0.0;
  r.timeline.clear();
  EXPECT_EQ(kel::cli::inspection_to_text(r).find("Build:"), std::string::npos);
  EXPECT_NE(kel::cli::inspection_to_text(r).find(" rtt_us=0.0 "), std::string::npos);
  // The release alone brings the line back, now with the mismatch mark. An empty mixer stamp is
  // dropped, whereas the empty driver stamp keeps its dash.
  r.release = "1.4";
  EXPECT_NE(kel::cli::inspection_to_text(r).find("Build:           release=1.4 driver=- [MISMATCH]\n"),
            std::string::npos);
}

TEST(InspectionReport, BundleTextsCannotDriveTheTerminalOrBreakTheJson) {
  kel::test::TempDir dir;
  BundleFixture f;
  // The first line holds escape sequences that would clear the screen and set the window title, a
  // bell, two bytes that are not valid UTF-8 and a Windows line end. The second has no bracketed
  // prefix and ends in the delete character.
  f.add("KelvaneAudio.log", "[t mono=5 ep=1 seq=1] StartIO \x1b[2J\x1b]0;title\x07 bad\xff\xfe end\r\nStopIO\x7f\n");
  f.add("bad\xffname.txt", "x");
  ASSERT_TRUE(f.write(dir.file("b.zip")));
  const BundleInspection r = kel::cli::inspect_bundle(dir.file("b.zip"));
  const std::string text = kel::cli::inspection_to_text(r);
  // Control characters come out as visible text such as \x1b, while the two invalid bytes pass
  // unchanged. The carriage return before the line end is gone.
  EXPECT_NE(text.find("  [driver_log] mono=5 t — StartIO \\x1b[2J\\x1b]0;title\\x07 bad\xff\xfe end\n"),
            std::string::npos)
      << text;
  // Without a prefix the event has no time of its own, so its line goes straight from the source
  // to the summary.
  EXPECT_NE(text.find("  [driver_log] — StopIO\\x7f\n"), std::string::npos) << text;
  // Searches the whole report and not just the known line, so a raw escape character in any other
  // section fails too.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);

  const std::string json = kel::cli::inspection_to_json(r);
  EXPECT_NE(json.find("\"summary\": \"StartIO \\u001b[2J\\u001b]0;title\\u0007 bad\xef\xbf\xbd\xef\xbf\xbd end\""),
            std::string::npos)
      << json;
  // Entry names come from the archive as well and get the same replacement.
  EXPECT_NE(json.find("\"bad\xef\xbf\xbdname.txt\""), std::string::npos) << json;
  EXPECT_TRUE(nlohmann::json::accept(json));
}

TEST(InspectCommand, ArgumentsPickThePathAndTheFormatAndTheStatusFollowsTheArchive) {
  kel::test::TempDir dir;
  ASSERT_TRUE(full_bundle().write(dir.file("b.zip")));
  const std::string path = dir.file("b.zip");
  // Has to outlive the table below, which holds pointers into this string.
  const std::string usage = "Usage: kel-driver-cli inspect [--json] <bundle.zip>\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* starts;  // the report's first bytes; nullptr: no report
    const char* err;
  };
  // Empty arguments are skipped, the first other one is the path and later paths are ignored, so
  // the same two files give status 0 or 1 depending on their order. The --json flag may stand
  // before or after the path. A missing path gives status 1 with the usage on the error stream and
  // no report, but an archive that cannot be opened gives status 1 with a report on the output
  // stream and no error text.
  const Case cases[] = {
      {{}, 1, nullptr, usage.c_str()},
      {{"--json"}, 1, nullptr, usage.c_str()},
      {{"", "--json"}, 1, nullptr, usage.c_str()},
      {{path}, 0, "=== Kelvane", ""},
      {{path, "--json"}, 0, "{\n  \"archive_opened\": true", ""},
      {{"--json", path}, 0, "{\n  \"archive_opened\": true", ""},
      {{"", path, dir.file("other.zip")}, 0, "=== Kelvane", ""},
      {{dir.file("other.zip"), path}, 1, "=== Kelvane", ""},
      {{"--json", dir.file("other.zip")}, 1, "{\n  \"archive_opened\": false", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandRun r = run_inspect(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    if (c.starts) {
      // A search that may match only at position 0 tests how the report begins; the full texts are
      // covered by the tests above.
      EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

}  // namespace
