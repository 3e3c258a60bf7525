/*
 * Walks the bundle's entries and picks its work by name: the mixer diagnostics go to their own
 * rules, while a passport gives anomaly findings and transcript events. The clock offset for a
 * passport is matched from the entry's name and the record before its transcript is read, because
 * the exchanges carry box time. The passes that collect clock anchors must therefore have run
 * already.
 */
#include "cli/inspect/mixer_passport_evidence.h"

#include <string>

#include "cli/inspect/entry_json.h"
#include "cli/inspect/anomaly_evidence.h"
#include "cli/inspect/box_host_time.h"
#include "cli/inspect/clock_anchor_evidence.h"
#include "cli/inspect/json_reading.h"
#include "cli/inspect/mixer_diagnostics_evidence.h"

namespace kel::cli {
namespace {

// A transcript's exchanges become events up to this count; a transcript longer than
// kShortTranscript gives only its failed exchanges.
constexpr size_t kMaxTranscriptEvents = 24;
constexpr size_t kShortTranscript = 8;

std::string exchange_text(const nlohmann::json& exchange, bool ok) {
  std::string text = json_member_string_or(exchange, "summary", "");
  if (!text.empty()) return text;
  // A field given as text is used as it is and one given as a number comes in through the
  // fallback: 7 gives "field=7", and no field gives "field=0".
  return "port=" + std::to_string(json_member_u64_or(exchange, "port", 0)) + " field=" +
         json_member_string_or(exchange, "field", std::to_string(json_member_u64_or(exchange, "field", 0))) +
         " val=" + std::to_string(json_member_i64_or(exchange, "value")) + (ok ? " ok" : " FAIL");
}

void read_transcript(InspectionContext& c, const std::string& name, const nlohmann::json& passport,
                     std::optional<int64_t> offset) {
  const nlohmann::json* manager = json_member(passport, "manager");
  // Both choices are existing objects, so owner refers into passport without a copy. When manager
  // is an object its transcript alone counts; the top level is not tried as well.
  const nlohmann::json& owner = manager && manager->is_object() ? *manager : passport;
  const nlohmann::json* transcript = json_member(owner, "transcript");
  if (!transcript || !transcript->is_array()) return;
  const bool short_transcript = transcript->size() <= kShortTranscript;
  size_t added = 0;
  for (const nlohmann::json& exchange : *transcript) {
    // The cap counts events added, not exchanges read, so skipped successes do not use it up and
    // failures late in a long transcript can still appear.
    if (added >= kMaxTranscriptEvents) break;
    if (!exchange.is_object()) continue;
    const bool ok = json_member_bool_or(exchange, "ok", true);
    const std::string label =
        json_member_string_or(exchange, "dir", json_member_string_or(exchange, "op", ok ? "OK" : "ERR"));
    // With 8 exchanges all are kept; with 9, a success is dropped unless its label is ERR or
    // TIMEOUT.
    if (ok && label != "ERR" && label != "TIMEOUT" && !short_transcript) continue;
    const uint64_t box_time = json_member_u64_or(exchange, "mono_ns", 0);
    TimelineEvent event;
    event.host_mono_ns = box_event_host_time(box_time, offset);
    // Without a wall time the raw box time is shown, so the event can still be found in the box's
    // own records.
    event.timestamp = json_member_string_or(exchange, "wall_iso", "box_mono=" + std::to_string(box_time));
    event.source = "mixer";
    event.summary = name + " [" + label + "] " + exchange_text(exchange, ok);
    c.record.timeline.push_back(std::move(event));
    ++added;
  }
}

}  // namespace

void scan_mixer_passports(InspectionContext& c) {
  for (const auto& [name, contents] : c.entries) {
    if (name == "mixer_diagnostics.json") {
      apply_mixer_diagnostics(c, contents);
      continue;
    }
    if (!name.starts_with("stagebox_mixer_") && name.find("mixer_passport") == std::string::npos) continue;
    const nlohmann::json passport = parse_entry_json(c, contents);
    if (!passport.is_object()) continue;
    const std::optional<int64_t> offset = match_box_entry(name, c.record);
    append_anomalies(c, name, passport, finding::kStageboxMixerAnomaly);
    read_transcript(c, name, passport, offset);
    // Set for any passport that parsed as an object, even one without anomalies or a transcript.
    c.signals.box_data_seen = true;
  }
}

}  // namespace kel::cli
