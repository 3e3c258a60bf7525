// The offline card pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/inspect/inspect_bundle.h"
#include "cli/inspect/offline_card_evidence.h"
#include "tests/cli/inspect/inspect_test_support.h"

namespace {

using kel::cli::BundleEntryMap;
using kel::cli::TimelineEvent;
using Strings = std::vector<std::string>;

// Checks what a bundle's offline_flash entries contribute, first from the card pass alone and then
// through the whole inspection. Each table row holds a bundle and all that the pass should leave
// behind: findings, evidence, timeline, blind spots and two signals. The second test runs every
// evidence pass through inspect_entries and looks only at the primary suspect, which depends on
// how the signals of different passes rank against each other.
struct CardCase {
  const char* name;
  BundleEntryMap entries;
  Strings findings;
  Strings evidence;
  std::vector<TimelineEvent> timeline;
  Strings blind_spots;
  bool mismatch;
  // Also true for a failed verification, not only when a boot report was collected.
  bool boot_report;
};

// A verification counts as failed only when verified is the JSON value false and something is
// missing or mismatched. Absent and negative counts read as 0, and 1.5 reads as 1. When all counts
// are 0 nothing was checked, so the result is a blind spot and not a corrupt card.
TEST(OfflineCardEvidence, VerificationRecordsAndBootReports) {
  const std::string v = "offline_flash/STAGEBOX/manifest_verification.json";
  // SB2 sorts before STAGEBOX, so its results come first when both cards fail.
  const std::string v2 = "offline_flash/SB2/manifest_verification.json";
  const std::string b = "offline_flash/STAGEBOX/stagebox/reports/boot-20250101.txt";
  // The wording is fixed: a failure in the SB2 folder is expected with the same text.
  const char* kFailed = "SHA-256 verification failed on STAGEBOX USB image";
  // A boot report is quoted by its first line without the carriage return, and an empty one gets a
  // stock phrase, which differs between evidence and timeline. Its path must be offline_flash, a
  // non-empty card folder, stagebox/reports, then directly a file named boot-, at least one
  // character, and .txt. A card folder that itself begins with boot- does not count.
  const CardCase cases[] = {
      {"no card entries", {{"stagebox/x/boot-1.txt", "kernel: panic"}}, {}, {}, {}, {}, false, false},
      {"two mismatched, no missing count",
       {{v, R"({"verified":false,"mismatched_count":2})"}},
       {"offline_flash_corrupt_sha256"},
       {v + ": verified=false (mismatched=2, missing=0)"},
       {{0, v, "offline_flash", kFailed}}, {}, true, true},
      {"missing files only",
       {{v, R"({"verified":false,"missing_count":1.5,"mismatched_count":-1})"}},
       {"offline_flash_corrupt_sha256"},
       {v + ": verified=false (mismatched=0, missing=1)"},
       {{0, v, "offline_flash", kFailed}}, {}, true, true},
      {"verified with counts", {{v, R"({"verified":true,"mismatched_count":3})"}}, {}, {}, {}, {}, false, false},
      {"verified as text", {{v, R"({"verified":"false","mismatched_count":3})"}}, {}, {}, {}, {}, false, false},
      {"not JSON", {{v, "{"}}, {}, {}, {}, {}, false, false},
      {"empty list checks nothing",
       {{v, R"({"verified":false,"checked_count":0,"mismatched_count":0,"missing_count":0})"}},
       {}, {}, {}, {"offline_flash_manifest_unverifiable"}, false, false},
      {"boot report with CRLF",
       {{b, "kernel: panic\r\nmore\n"}},
       {"offline_flash_boot_report:" + b},
       {b + ": kernel: panic"},
       {{0, b, "offline_flash", "kernel: panic"}}, {}, false, true},
      {"empty boot report",
       {{b, ""}},
       {"offline_flash_boot_report:" + b},
       {b + ": offline boot report collected"},
       {{0, b, "offline_flash", "offline boot report"}}, {}, false, true},
      {"boot report without a line feed",
       {{b, "only line"}},
       {"offline_flash_boot_report:" + b},
       {b + ": only line"},
       {{0, b, "offline_flash", "only line"}}, {}, false, true},
      {"a card folder named boot-disk makes no boot reports",
       {{"offline_flash/boot-disk/version.json", "{}"},
        {"offline_flash/boot-disk/manifest_verification.json", R"({"verified":true})"},
        {"offline_flash/boot-disk/stagebox/reports/notes.txt", "x"}},
       {}, {}, {}, {}, false, false},
      {"names the collector does not take",
       {{"offline_flash/C/stagebox/reports/boot-.txt", "x"},
        {"offline_flash/C/stagebox/reports/boot-1.log", "x"},
        {"offline_flash/C/stagebox/reports/old/boot-1.txt", "x"},
        {"offline_flash/C/boot-12345.txt", "x"},
        {"offline_flash//stagebox/reports/boot-12345.txt", "x"}},
       {}, {}, {}, {}, false, false},
      {"two failed cards in name order",
       {{v2, R"({"verified":false,"missing_count":4})"}, {v, R"({"verified":false,"mismatched_count":1})"}},
       {"offline_flash_corrupt_sha256", "offline_flash_corrupt_sha256"},
       {v2 + ": verified=false (mismatched=0, missing=4)", v + ": verified=false (mismatched=1, missing=0)"},
       {{0, v2, "offline_flash", kFailed}, {0, v, "offline_flash", kFailed}}, {}, true, true},
  };
  for (const CardCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the card pass runs, so whatever shows up in the record comes from it. The first case
    // has a panic text outside offline_flash and must leave everything empty.
    const kel::test::PassResult r = kel::test::run_passes(c.entries, {}, kel::cli::scan_offline_card);
    EXPECT_EQ(r.record.findings, c.findings);
    EXPECT_EQ(r.record.evidence, c.evidence);
    EXPECT_EQ(r.record.timeline, c.timeline);
    EXPECT_EQ(r.record.blind_spots, c.blind_spots);
    EXPECT_EQ(r.signals.offline_card_mismatch, c.mismatch);
    EXPECT_EQ(r.signals.offline_boot_report, c.boot_report);
  }
}

}  // namespace

namespace {

// The passes in their order feed the verdict: every category of the evidence passes is reachable.
TEST(EvidencePassOrder, CategoriesFromTheLaterPasses) {
  const std::string boot = "offline_flash/C/stagebox/reports/boot-0001.txt";
  const std::string err = "stagebox/sb/2026-01-01/10-00-00_ondemand/stagebox.err";
  // A boot report yields to a box that answered, but once the box also fell silent it becomes the
  // suspect, ahead of stagebox_unreachable. Box-side anomalies outrank mixer-side ones, and a
  // single bit error outranks both lost packets and a failed card verification.
  const struct {
    const char* name;
    kel::cli::BundleEntryMap entries;
    const char* suspect;
  } cases[] = {
      {"boot report, box answered", {{boot, "x"}, {"stagebox_diag_sb.json", "{}"}}, "clean"},
      {"boot report, box answered once and then not",
       {{boot, "x"}, {"stagebox_diag_sb.json", "{}"}, {err, "stagebox sb did not answer on HTTP 5106"}},
       "offline_stagebox_boot_report"},
      {"box gone", {{err, "stagebox sb did not answer on HTTP 5106"}}, "stagebox_unreachable"},
      {"box side before mixer side",
       {{"stagebox_mixer_sb.json", R"({"anomalies":["osc"]})"}, {"stagebox_diag_sb.json", R"({"anomalies":["irq"]})"}},
       "stagebox_kernel_irq_or_rt_pinning"},
      {"mixer side", {{"stagebox_mixer_sb.json", R"({"anomalies":["osc"]})"}}, "mixer_fault"},
      {"self-test aborted", {{"measurements/selftest-1.json", R"({"kind":"selftest","code":"aborted_audio_active"})"}},
       "aborted_audio_active"},
      {"bit errors over everything",
       {{"stagebox/sb/d/t/sysinfo.json", R"({"ok":true,"ber_errors":1,"packets_lost":3})"},
        {"offline_flash/C/manifest_verification.json", R"({"verified":false,"missing_count":1})"}},
       "prbs_bit_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kel::cli::BundleInspection r;
    // No archive is opened here, so the flag is set by hand before the entries are inspected.
    r.archive_opened = true;
    kel::cli::inspect_entries(c.entries, r);
    // Only the top suspect is compared; findings that rank lower may be present too.
    EXPECT_EQ(r.primary_suspect, c.suspect);
  }
}

}  // namespace
