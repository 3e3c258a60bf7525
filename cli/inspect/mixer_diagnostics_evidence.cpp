/*
 * Reads the mixer server's diagnostics text twice: a summary gives reachability, build stamp and
 * fault reasons, and the parsed document gives the xrun ledger for the timeline. The bounded parse
 * comes first because it decides whether the summary may run at all. Ledger events are added even
 * when the summary finds the server unreachable.
 */
#include "cli/inspect/mixer_diagnostics_evidence.h"

#include "cli/inspect/entry_json.h"
#include "cli/inspect/finding_code.h"
#include "cli/inspect/json_reading.h"
#include "observation/mixer_diagnostics_summary.h"

namespace kel::cli {

std::string join_or_ok(const std::vector<std::string>& texts) {
  if (texts.empty()) return "ok";
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

void apply_mixer_diagnostics(InspectionContext& c, const std::string& text) {
  bool too_large = false;
  const nlohmann::json doc = parse_entry_json(c, text, &too_large);
  if (too_large) return;  // the summary would parse the same text without a bound
  const kel::driver::MixerDiagnosticsSummary summary = kel::driver::summarize_mixer_diagnostics(text);
  if (summary.reachable) {
    // A stamp that an earlier pass found is kept.
    if (c.record.mixer_build_stamp.empty() && !summary.build.empty()) c.record.mixer_build_stamp = summary.build;
    if (summary.fault) {
      record_finding(c, finding::kMixerServerFault, "mixer_diagnostics.json: " + join_or_ok(summary.reasons));
    }
  }
  const nlohmann::json* ledger = json_member(doc, "xrun_ledger");
  if (!ledger || !ledger->is_object()) return;
  // The three names are not alternatives: each one that holds an array is read, in this order.
  for (const char* list_key : {"entries", "events", "recent"}) {
    const nlohmann::json* list = json_member(*ledger, list_key);
    if (!list || !list->is_array()) continue;
    for (const nlohmann::json& xrun : *list) {
      if (!xrun.is_object()) continue;
      TimelineEvent event;
      // The inner call is the fallback of the outer one: a mono_ns of -5 with a monotonic_ns of
      // 900 gives 900, and 0 means neither was usable.
      event.host_mono_ns = json_member_u64_or(xrun, "mono_ns", json_member_u64_or(xrun, "monotonic_ns", 0));
      event.timestamp = json_member_string_or(xrun, "timestamp", "");
      event.source = "mixer";
      event.summary = "kel-server xrun cause=" + json_member_string_or(xrun, "cause", "xrun") +
                      " frames=" + std::to_string(json_member_u64_or(xrun, "frames", 0));
      c.record.timeline.push_back(std::move(event));
    }
  }
}

}  // namespace kel::cli
