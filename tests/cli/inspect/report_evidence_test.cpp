// The self-test and measurement pass and the verdict-code vocabulary.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/inspect/report_evidence.h"
#include "cli/inspect/suspect_category.h"
#include "cli/inspect/verdict_signals.h"
#include "tests/cli/inspect/inspect_test_support.h"

namespace {

using kel::cli::BundleEntryMap;
using kel::cli::SuspectCategory;
using kel::cli::VerdictSignals;
using kel::test::PassResult;

// Checks how verdict codes map to suspect categories and how self-test and measurement reports
// become findings, evidence and signals. The report cases are table rows that go through check,
// which runs the one pass over a row's entries and compares the outcome. Among self-tests only the
// newest is judged, and a single rule decides, whereas the gap rules of a measurement can add
// several findings. Clock anchors are gathered separately, from every report object, including
// those that are not judged.
TEST(SuspectCategoryTable, NamesAndAliasesMapWholeAndCaseSensitive) {
  // Four categories have a second, shorter code, such as no_box for stagebox_unreachable, and both
  // must give the same value. The last four codes show that nothing is trimmed or folded: an empty
  // text, a capital letter, a trailing space and an unknown word have no category.
  const struct {
    const char* code;
    // Empty when the code is not part of the vocabulary, which differs from kClean, a verdict in
    // its own right.
    std::optional<SuspectCategory> category;
  } cases[] = {
      {"clean", SuspectCategory::kClean},
      {"aborted_audio_active", SuspectCategory::kAbortedAudioActive},
      {"prbs_bit_error", SuspectCategory::kPrbsBitError},
      {"offline_stagebox_boot_report", SuspectCategory::kOfflineStageboxBootReport},
      {"stagebox_kernel_irq_or_rt_pinning", SuspectCategory::kStageboxKernelIrqOrRtPinning},
      {"box_kernel_or_alsa", SuspectCategory::kStageboxKernelIrqOrRtPinning},
      {"mixer_fault", SuspectCategory::kMixerFault},
      {"network_burst_loss_or_jitter", SuspectCategory::kNetworkBurstLossOrJitter},
      {"network_loss", SuspectCategory::kNetworkBurstLossOrJitter},
      {"host_callback_stall", SuspectCategory::kHostCallbackStall},
      {"host_stall", SuspectCategory::kHostCallbackStall},
      {"version_mismatch", SuspectCategory::kVersionMismatch},
      {"stagebox_unreachable", SuspectCategory::kStageboxUnreachable},
      {"no_box", SuspectCategory::kStageboxUnreachable},
      {"unreadable_archive", SuspectCategory::kUnreadableArchive},
      {"", std::nullopt},
      {"Clean", std::nullopt},
      {"mixer_fault ", std::nullopt},
      {"issues", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(kel::cli::suspect_category(c.code), c.category);
  }
}

struct ReportCase {
  const char* name;
  BundleEntryMap entries;
  // Compared whole and in order, so an additional finding fails the case as much as a missing one.
  std::vector<std::string> findings;
  // Each line begins with the entry name, which shows which of several reports was judged.
  std::vector<std::string> evidence;
  VerdictSignals signals;  // compared in the seven kReportSignals
};

// The signals the self-test and measurement reports raise, each by its name.
constexpr std::pair<const char*, bool VerdictSignals::*> kReportSignals[] = {
    {"prbs_bit_errors", &VerdictSignals::prbs_bit_errors}, {"selftest_aborted", &VerdictSignals::selftest_aborted},
    {"box_side_fault", &VerdictSignals::box_side_fault},   {"mixer_side_fault", &VerdictSignals::mixer_side_fault},
    {"network_fault", &VerdictSignals::network_fault},     {"host_fault", &VerdictSignals::host_fault},
    {"box_unreachable", &VerdictSignals::box_unreachable},
};

// Runs the pass over the case's entries and compares findings, evidence and the seven signals;
// the pass adds no blind spot and no timeline event.
void check(const ReportCase& c) {
  // The trace lives until check returns, so each failure below is reported with the name of its
  // case.
  SCOPED_TRACE(c.name);
  const PassResult r = kel::test::run_passes(c.entries, {}, kel::cli::scan_selftest_and_measurement_reports);
  EXPECT_EQ(r.record.findings, c.findings);
  EXPECT_EQ(r.record.evidence, c.evidence);
  // Signals that a case does not name keep their defaults and are compared as well, so a report
  // that raises one signal too many is caught. The name is printed because the expression itself
  // reads the same for each signal.
  for (const auto& [name, signal] : kReportSignals) EXPECT_EQ(r.signals.*signal, c.signals.*signal) << name;
  EXPECT_TRUE(r.record.blind_spots.empty());
  EXPECT_TRUE(r.record.timeline.empty());
}

// Bit errors decide ahead of a mixer_fault code, an abort ahead of a stall count, and a stall
// count ahead of no_box. The codes version_mismatch and offline_stagebox_boot_report raise nothing
// by themselves. The evidence keeps the code as written in the report, while the finding uses the
// full category name: box_kernel_or_alsa becomes selftest_stagebox_kernel_irq_or_rt_pinning.
TEST(SelftestEvidence, FirstMatchingRuleDecides) {
  // The time stamp in the name makes name order the same as time order, which is how the later of
  // two reports is found.
  const std::string st = "measurements/selftest-20260101-101010.json";
  // Bit errors are summed over the local count and each box: 1 + 1 + 1 = 3, with the bare 3 in the
  // list skipped. Negative and text counts add 0 and fractions are cut, so -5, 2.9 and "7" give 2.
  // Two counts of 2^63 would wrap to 0, so the sum stops at 2^64 - 1. For stalls, a
  // host_audio_probe object is final even when empty, so the 9 in the verdict is not used.
  const ReportCase cases[] = {
      {"no reports", {{"measurements/notes.txt", "x"}}, {}, {}, {}},
      {"prbs total with mixer code",
       {{st, R"({"kind":"selftest","verdict":{"code":"mixer_fault"},
                 "prbs_bit_exact":{"local_errors":1,"boxes":[{"errors":1,"host_rx_errors":1},3]}})"}},
       {"selftest_prbs_bit_error"},
       {st + ": code=mixer_fault, prbs_errors=3"},
       {.prbs_bit_errors = true}},
      {"prbs code with zero counts",
       {{st, R"({"kind":"selftest","verdict":{"code":"prbs_bit_error","prbs_errors":0},
                 "prbs_bit_exact":{"local_errors":0,"boxes":[]}})"}},
       {"selftest_prbs_bit_error"},
       {st + ": code=prbs_bit_error, prbs_errors=0"},
       {.prbs_bit_errors = true}},
      {"clean with two stalls",
       {{st, R"({"kind":"selftest","verdict":{"code":"clean","host_stalls":9},"host_audio_probe":{"stalls_over_budget":2}})"}},
       {"selftest_host_callback_stall"},
       {st + ": code=clean, stalls_over_budget=2"},
       {.host_fault = true}},
      {"probe without stall count gives 0 without falling back",
       {{st, R"({"kind":"selftest","verdict":{"code":"clean","host_stalls":9},"host_audio_probe":{}})"}}, {}, {}, {}},
      {"older host_audio object",
       {{st, R"({"kind":"selftest","verdict":{"code":"clean"},"host_audio":{"stalls_over_budget":1}})"}},
       {"selftest_host_callback_stall"},
       {st + ": code=clean, stalls_over_budget=1"},
       {.host_fault = true}},
      {"no_box",
       {{st, R"({"kind":"selftest","verdict":{"code":"no_box"}})"}},
       {"selftest_stagebox_unreachable"},
       {st + ": code=no_box"},
       {.box_unreachable = true}},
      {"version_mismatch alone", {{st, R"({"kind":"selftest","verdict":{"code":"version_mismatch"}})"}}, {}, {}, {}},
      {"boot report code alone",
       {{st, R"({"kind":"selftest","verdict":{"code":"offline_stagebox_boot_report"}})"}}, {}, {}, {}},
      {"code at top level",
       {{st, R"({"kind":"selftest","code":"mixer_fault"})"}},
       {"selftest_mixer_fault"},
       {st + ": code=mixer_fault"},
       {.mixer_side_fault = true}},
      {"aborted",
       {{st, R"({"kind":"selftest","verdict":{"code":"aborted_audio_active"}})"}},
       {"selftest_aborted_audio_active"},
       {st + ": code=aborted_audio_active"},
       {.selftest_aborted = true}},
      {"aborted comes before a stall count",
       {{st, R"({"kind":"selftest","verdict":{"code":"aborted_audio_active"},"host_audio_probe":{"stalls_over_budget":3}})"}},
       {"selftest_aborted_audio_active"},
       {st + ": code=aborted_audio_active"},
       {.selftest_aborted = true}},
      {"a stall count comes before no_box",
       {{st, R"({"kind":"selftest","verdict":{"code":"no_box"},"host_audio_probe":{"stalls_over_budget":3}})"}},
       {"selftest_host_callback_stall"},
       {st + ": code=no_box, stalls_over_budget=3"},
       {.host_fault = true}},
      {"box alias",
       {{st, R"({"kind":"selftest","verdict":{"code":"box_kernel_or_alsa"}})"}},
       {"selftest_stagebox_kernel_irq_or_rt_pinning"},
       {st + ": code=box_kernel_or_alsa"},
       {.box_side_fault = true}},
      {"network alias",
       {{st, R"({"kind":"selftest","verdict":{"code":"network_loss"}})"}},
       {"selftest_network_burst_loss_or_jitter"},
       {st + ": code=network_loss"},
       {.network_fault = true}},
      {"counts -5 and 2.9",
       {{st, R"({"kind":"selftest","verdict":{"code":"clean"},
                 "prbs_bit_exact":{"local_errors":-5,"boxes":[{"errors":2.9,"host_rx_errors":"7"}]}})"}},
       {"selftest_prbs_bit_error"},
       {st + ": code=clean, prbs_errors=2"},
       {.prbs_bit_errors = true}},
      {"older prbs array only without bit_exact object",
       {{st, R"({"kind":"selftest","verdict":{"code":"clean"},"prbs":[{"local_errors":1,"box_ber_errors":4}]})"}},
       {"selftest_prbs_bit_error"},
       {st + ": code=clean, prbs_errors=5"},
       {.prbs_bit_errors = true}},
      {"two huge counts hold at the largest total instead of wrapping to 0",
       {{st, R"({"kind":"selftest","verdict":{"code":"clean"},
                 "prbs_bit_exact":{"local_errors":9223372036854775808,"boxes":[{"errors":9223372036854775808}]}})"}},
       {"selftest_prbs_bit_error"},
       {st + ": code=clean, prbs_errors=18446744073709551615"},
       {.prbs_bit_errors = true}},
      {"two reports: the later is judged",
       {{"measurements/selftest-20260101-090000.json", R"({"kind":"selftest","verdict":{"code":"mixer_fault"}})"},
        {"measurements/selftest-20260101-100000.json", R"({"kind":"selftest","verdict":{"code":"no_box"}})"}},
       {"selftest_stagebox_unreachable"},
       {"measurements/selftest-20260101-100000.json: code=no_box"},
       {.box_unreachable = true}},
      {"a later report of another kind does not replace it",
       {{"measurements/selftest-1.json", R"({"kind":"selftest","verdict":{"code":"no_box"}})"},
        {"measurements/selftest-2.json", R"({"kind":"other","verdict":{"code":"mixer_fault"}})"},
        {"measurements/selftest-3.json", "not json"}},
       {"selftest_stagebox_unreachable"},
       {"measurements/selftest-1.json: code=no_box"},
       {.box_unreachable = true}},
  };
  // In the last case the newest name is not JSON and the one before it is of another kind, so the
  // oldest of the three is still the one judged.
  for (const ReportCase& c : cases) check(c);
}

// Mixer gaps and network gaps are each reported on their own. Box gaps are reported only without
// mixer gaps, and computer gaps only when mixer, network and box gaps are all 0, so a fault is not
// blamed a second time further along the path.
TEST(MeasurementEvidence, GapRulesCombine) {
  const std::string m = "measurements/measurement-20260101-101010.json";
  // In the first case the 5 box gaps are dropped because of the 2 mixer gaps, while the network
  // gap still counts. Without a verdict object the counts are read from the top level, where -1
  // and the text "3" read as 0 and 1.7 reads as 1.
  const ReportCase cases[] = {
      {"mixer, box and network gaps",
       {{m, R"({"kind":"measurement","verdict":{"mixer_gaps":2,"box_gaps":5,"network_gaps":1}})"}},
       {"measurement_mixer_gaps", "measurement_network_gaps"},
       {m + ": mixer_gaps=2", m + ": network_gaps=1"},
       {.mixer_side_fault = true, .network_fault = true}},
      {"box gaps without mixer gaps",
       {{m, R"({"kind":"measurement","verdict":{"box_gaps":5,"computer_gaps":3}})"}},
       {"measurement_box_gaps"},
       {m + ": box_gaps=5"},
       {.box_side_fault = true}},
      {"computer gaps with mixer gaps",
       {{m, R"({"kind":"measurement","verdict":{"computer_gaps":4,"mixer_gaps":1}})"}},
       {"measurement_mixer_gaps"},
       {m + ": mixer_gaps=1"},
       {.mixer_side_fault = true}},
      {"computer gaps alone",
       {{m, R"({"kind":"measurement","verdict":{"computer_gaps":4,"network_gaps":0}})"}},
       {"measurement_computer_gaps"},
       {m + ": computer_gaps=4, network_gaps=0, box_gaps=0"},
       {.host_fault = true}},
      {"computer gaps with network gaps",
       {{m, R"({"kind":"measurement","verdict":{"computer_gaps":4,"network_gaps":2}})"}},
       {"measurement_network_gaps"},
       {m + ": network_gaps=2"},
       {.network_fault = true}},
      {"gaps at top level, negative and text counts",
       {{m, R"({"kind":"measurement","box_gaps":-1,"network_gaps":"3","mixer_gaps":1.7})"}},
       {"measurement_mixer_gaps"},
       {m + ": mixer_gaps=1"},
       {.mixer_side_fault = true}},
      {"no gaps", {{m, R"({"kind":"measurement","verdict":{"code":"clean"}})"}}, {}, {}, {}},
  };
  for (const ReportCase& c : cases) check(c);
}

// Anchors do not depend on the verdict: a report of another kind and a self-test that is not the
// newest contribute theirs too.
TEST(ReportEvidence, EveryReportObjectGivesItsClockAnchorsAndTheSelftestComesFirst) {
  const BundleEntryMap entries = {
      {"measurements/measurement-1.json",
       R"({"kind":"measurement","verdict":{"mixer_gaps":1},"extra":{"clock_anchors":[
            {"ip":"10.0.0.3","host_t0_ns":10,"box_rx_mono_ns":4,"offset_ns":33}]}})"},
      {"measurements/selftest-1.json",
       R"({"kind":"selftest","verdict":{"code":"no_box"},"extra":{"clock_anchors":[
            {"ip":"10.0.0.1","host_t0_ns":10,"box_rx_mono_ns":4,"offset_ns":11}, 5,
            {"ip":"10.0.0.2","host_t0_ns":0,"box_rx_mono_ns":4}]}})"},
      {"measurements/selftest-2.json",
       R"({"kind":"other","extra":{"clock_anchors":[{"ip":"10.0.0.2","host_t0_ns":10,"box_rx_mono_ns":4,"offset_ns":22}]}})"},
      {"measurements/selftest-3.json", R"({"kind":"selftest","extra":{"clock_anchors":{"ip":"10.0.0.9"}}})"},
  };
  const PassResult r = kel::test::run_passes(entries, {}, kel::cli::scan_selftest_and_measurement_reports);
  // Stops the test when the count is wrong, since the lines below index into the vector.
  ASSERT_EQ(r.record.clock_anchors.size(), 3u);
  // The anchors follow the order of the entry names, so the measurement's comes before those of
  // the self-tests.
  EXPECT_EQ(r.record.clock_anchors[0].ip, "10.0.0.3");
  EXPECT_EQ(r.record.clock_anchors[1].ip, "10.0.0.1");
  EXPECT_EQ(r.record.clock_anchors[2].ip, "10.0.0.2");
  EXPECT_TRUE(r.record.have_clock_anchor);
  // The first anchor supplies the record's offset, and its given offset_ns of 33 is used instead
  // of the computed 10 - 4 = 6.
  EXPECT_EQ(r.record.clock_offset_ns, 33);
  // selftest-3 (a self-test without a verdict) is the newest self-test and judges nothing.
  EXPECT_EQ(r.record.findings, (std::vector<std::string>{"measurement_mixer_gaps"}));
}

}  // namespace
