/*
 * Walks the stored JSON reports in name order, passes their clock anchors to the record, and keeps
 * the last report of each of two kinds. Only after the walk are those two judged, because any
 * later name may still replace an earlier choice. The self-test yields at most one finding, from a
 * table tried in order, while the measurement can yield two. Counters come from a "verdict" object
 * or, failing that, from the report's top level, and an absent counter is taken as 0.
 */
#include "cli/inspect/report_evidence.h"

#include <limits>
#include <string>

#include "cli/inspect/clock_anchor_evidence.h"
#include "cli/inspect/entry_json.h"
#include "cli/inspect/finding_code.h"
#include "cli/inspect/json_reading.h"
#include "cli/inspect/suspect_category.h"

namespace kel::cli {
namespace {

// The name points at a key of the entry map, so the map must stay unchanged until the report is
// judged. A null name means no report of that kind was met.
struct SelectedReport {
  const std::string* name = nullptr;
  nlohmann::json doc;
};

// a + b, held at 2^64 - 1 instead of wrapping, so crafted counts cannot add up to 0.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// The report's "verdict" object, or the report itself when it has none.
const nlohmann::json& verdict_of(const nlohmann::json& report) {
  const nlohmann::json* v = json_member(report, "verdict");
  return v && v->is_object() ? *v : report;
}

// Sums the verdict's count with those of one detail section. With "prbs_bit_exact" holding
// local_errors=3 and one box with errors=1, a verdict count of 2 gives 6.
uint64_t prbs_error_total(const nlohmann::json& report, const nlohmann::json& verdict) {
  uint64_t total = json_member_u64_or(verdict, "prbs_errors", 0);
  const nlohmann::json* bit_exact = json_member(report, "prbs_bit_exact");
  if (bit_exact && bit_exact->is_object()) {
    total = add_saturating(total, json_member_u64_or(*bit_exact, "local_errors", 0));
    const nlohmann::json* boxes = json_member(*bit_exact, "boxes");
    if (boxes && boxes->is_array()) {
      for (const nlohmann::json& box : *boxes) {
        total = add_saturating(total, json_member_u64_or(box, "errors", 0));
        total = add_saturating(total, json_member_u64_or(box, "host_rx_errors", 0));
      }
    }
    // Once "prbs_bit_exact" is an object the "prbs" array is not read, even when the total is
    // still 0.
    return total;
  }
  const nlohmann::json* prbs = json_member(report, "prbs");
  if (prbs && prbs->is_array()) {
    for (const nlohmann::json& run : *prbs) {
      total = add_saturating(total, json_member_u64_or(run, "local_errors", 0));
      total = add_saturating(total, json_member_u64_or(run, "box_ber_errors", 0));
    }
  }
  return total;
}

uint64_t host_stall_count(const nlohmann::json& report, const nlohmann::json& verdict) {
  // The first of these keys that holds an object decides alone: if it lacks the counter the answer
  // is 0, and the verdict's host_stalls is not consulted.
  for (const char* key : {"host_audio_probe", "host_audio"}) {
    const nlohmann::json* probe = json_member(report, key);
    if (probe && probe->is_object()) return json_member_u64_or(*probe, "stalls_over_budget", 0);
  }
  return json_member_u64_or(verdict, "host_stalls", 0);
}

// What a self-test report holds besides its verdict code.
struct SelftestCounts {
  uint64_t prbs_errors = 0;
  uint64_t stalls_over_budget = 0;
};

// The finding a self-test report gives for a verdict category, and the count that gives it whatever
// the code says (its name and value follow the code in the evidence).
struct SelftestFindingRow {
  SuspectCategory category;
  const FindingCode& finding;
  std::string_view count_name = {};
  uint64_t SelftestCounts::*count = nullptr;
};

// In the order they are tried; the first that holds is the report's only finding.
constexpr SelftestFindingRow kSelftestFindings[] = {
    {.category = SuspectCategory::kPrbsBitError,
     .finding = finding::kSelftestPrbsBitError,
     .count_name = "prbs_errors",
     .count = &SelftestCounts::prbs_errors},
    {.category = SuspectCategory::kAbortedAudioActive, .finding = finding::kSelftestAbortedAudioActive},
    {.category = SuspectCategory::kStageboxKernelIrqOrRtPinning, .finding = finding::kSelftestStageboxKernel},
    {.category = SuspectCategory::kMixerFault, .finding = finding::kSelftestMixerFault},
    {.category = SuspectCategory::kNetworkBurstLossOrJitter, .finding = finding::kSelftestNetwork},
    {.category = SuspectCategory::kHostCallbackStall,
     .finding = finding::kSelftestHostCallbackStall,
     .count_name = "stalls_over_budget",
     .count = &SelftestCounts::stalls_over_budget},
    {.category = SuspectCategory::kStageboxUnreachable, .finding = finding::kSelftestStageboxUnreachable},
};

// Finds the first table row whose category equals the verdict's or whose own counter is above 0.
// Table order therefore ranks the causes: a PRBS count above 0 wins over whatever the code says,
// but stalls are reported only if no earlier row matched.
void judge_selftest(InspectionContext& c, const std::string& name, const nlohmann::json& report) {
  const nlohmann::json& verdict = verdict_of(report);
  const std::string code = json_member_string_or(verdict, "code", "");
  const std::optional<SuspectCategory> cat = suspect_category(code);
  const SelftestCounts counts{.prbs_errors = prbs_error_total(report, verdict),
                              .stalls_over_budget = host_stall_count(report, verdict)};
  for (const SelftestFindingRow& row : kSelftestFindings) {
    const uint64_t count = row.count ? counts.*row.count : 0;
    // An unrecognised code leaves cat empty, which equals no row's category, so only counters can
    // match. For code "x" with no PRBS errors and 4 stalls, the evidence ends in "code=x,
    // stalls_over_budget=4".
    if (cat != row.category && count == 0) continue;
    std::string evidence = name + ": code=" + code;
    if (row.count) evidence += ", " + std::string(row.count_name) + "=" + std::to_string(count);
    record_finding(c, row.finding, std::move(evidence));
    return;
  }
}

// Makes two separate choices. Mixer gaps hide box gaps, and network gaps are reported beside
// either; computer gaps count only when the other three are 0. For example mixer=1, box=5,
// network=2, computer=9 gives the mixer and network findings and no others.
void judge_measurement(InspectionContext& c, const std::string& name, const nlohmann::json& report) {
  const nlohmann::json& verdict = verdict_of(report);
  const uint64_t computer = json_member_u64_or(verdict, "computer_gaps", 0);
  const uint64_t box = json_member_u64_or(verdict, "box_gaps", 0);
  const uint64_t network = json_member_u64_or(verdict, "network_gaps", 0);
  const uint64_t mixer = json_member_u64_or(verdict, "mixer_gaps", 0);
  if (mixer > 0) {
    record_finding(c, finding::kMeasurementMixerGaps, name + ": mixer_gaps=" + std::to_string(mixer));
  } else if (box > 0) {
    record_finding(c, finding::kMeasurementBoxGaps, name + ": box_gaps=" + std::to_string(box));
  }
  if (network > 0) {
    record_finding(c, finding::kMeasurementNetworkGaps, name + ": network_gaps=" + std::to_string(network));
  } else if (mixer == 0 && box == 0 && computer > 0) {
    // The zeros written here are facts: this branch is reached only with network and box both 0.
    record_finding(c, finding::kMeasurementComputerGaps,
                   name + ": computer_gaps=" + std::to_string(computer) + ", network_gaps=0, box_gaps=0");
  }
}

}  // namespace

void scan_selftest_and_measurement_reports(InspectionContext& c) {
  static constexpr std::string_view kFolder = "measurements/";
  SelectedReport selftest;
  SelectedReport measurement;
  const auto first = c.entries.lower_bound(std::string(kFolder));
  for (auto it = first; it != c.entries.end() && it->first.starts_with(kFolder); ++it) {
    nlohmann::json report = parse_entry_json(c, it->second);
    if (!report.is_object()) continue;
    const nlohmann::json* extra = json_member(report, "extra");
    const nlohmann::json* anchors = extra ? json_member(*extra, "clock_anchors") : nullptr;
    // Anchors are taken before the kind is looked at, so reports of other kinds and those later
    // replaced still contribute theirs. They must also be read before the move below, since these
    // pointers lead into the report.
    if (anchors && anchors->is_array()) {
      for (const nlohmann::json& anchor : *anchors) add_clock_anchor(c.record, anchor, c.anchor_index);
    }
    const std::string kind = json_member_string_or(report, "kind", "");
    SelectedReport* slot = kind == "selftest" ? &selftest : kind == "measurement" ? &measurement : nullptr;
    // Overwriting on each match leaves the report with the greatest entry name in the slot.
    if (slot) *slot = {&it->first, std::move(report)};
  }
  if (selftest.name) judge_selftest(c, *selftest.name, selftest.doc);
  if (measurement.name) judge_measurement(c, *measurement.name, measurement.doc);
}

}  // namespace kel::cli
