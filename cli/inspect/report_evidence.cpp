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
  for (const char* key : {"host_audio_probe", "host_audio"}) {
    const nlohmann::json* probe = json_member(report, key);
    if (probe && probe->is_object()) return json_member_u64_or(*probe, "stalls_over_budget", 0);
  }
  return json_member_u64_or(verdict, "host_stalls", 0);
}

void judge_selftest(InspectionContext& c, const std::string& name, const nlohmann::json& report) {
  const nlohmann::json& verdict = verdict_of(report);
  const std::string code = json_member_string_or(verdict, "code", "");
  const std::optional<SuspectCategory> cat = suspect_category(code);
  const uint64_t prbs = prbs_error_total(report, verdict);
  const uint64_t stalls = host_stall_count(report, verdict);
  const auto is = [&](SuspectCategory want) { return cat == want; };

  if (is(SuspectCategory::kPrbsBitError) || prbs != 0) {
    record_finding(c, finding::kSelftestPrbsBitError,
                   name + ": code=" + code + ", prbs_errors=" + std::to_string(prbs));
  } else if (is(SuspectCategory::kAbortedAudioActive)) {
    record_finding(c, finding::kSelftestAbortedAudioActive, name + ": code=aborted_audio_active");
  } else if (is(SuspectCategory::kStageboxKernelIrqOrRtPinning)) {
    record_finding(c, finding::kSelftestStageboxKernel, name + ": code=" + code);
  } else if (is(SuspectCategory::kMixerFault)) {
    record_finding(c, finding::kSelftestMixerFault, name + ": code=mixer_fault");
  } else if (is(SuspectCategory::kNetworkBurstLossOrJitter)) {
    record_finding(c, finding::kSelftestNetwork, name + ": code=" + code);
  } else if (is(SuspectCategory::kHostCallbackStall) || stalls != 0) {
    record_finding(c, finding::kSelftestHostCallbackStall,
                   name + ": code=" + code + ", stalls_over_budget=" + std::to_string(stalls));
  } else if (is(SuspectCategory::kStageboxUnreachable)) {
    record_finding(c, finding::kSelftestStageboxUnreachable, name + ": code=" + code);
  }
}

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
    if (anchors && anchors->is_array()) {
      for (const nlohmann::json& anchor : *anchors) add_clock_anchor(c.record, anchor, c.anchor_index);
    }
    const std::string kind = json_member_string_or(report, "kind", "");
    SelectedReport* slot = kind == "selftest" ? &selftest : kind == "measurement" ? &measurement : nullptr;
    if (slot) *slot = {&it->first, std::move(report)};
  }
  if (selftest.name) judge_selftest(c, *selftest.name, selftest.doc);
  if (measurement.name) judge_measurement(c, *measurement.name, measurement.doc);
}

}  // namespace kel::cli
