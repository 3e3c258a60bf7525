/*
 * Reads the driver's telemetry entry and turns its counters into at most two findings, one for
 * stalls on the host side and one for gaps in receiving. Its incident list goes to the timeline
 * whatever the counters say. A missing entry ends the pass silently, while one that is not an
 * object or declares itself unavailable leaves a blind spot. Counters missing from the document
 * count as 0 and so trigger nothing.
 */
#include "cli/inspect/driver_telemetry_evidence.h"

#include "cli/inspect/entry_json.h"
#include "cli/inspect/finding_code.h"
#include "cli/inspect/json_reading.h"
#include "cli/inspect/report_numbers.h"

namespace kel::cli {
namespace {

constexpr double kHostStallGapUs = 4500.0;
constexpr double kReceiveGapUs = 10000.0;

// A missing member or one that is not an array counts as 0, so the window part of a summary can
// always be written.
size_t array_size(const nlohmann::json& doc, const char* key) {
  const nlohmann::json* m = json_member(doc, key);
  return m && m->is_array() ? m->size() : 0;
}

TimelineEvent incident_event(const nlohmann::json& incident) {
  TimelineEvent event;
  event.host_mono_ns = json_member_u64_or(incident, "mono_ns", 0);
  event.timestamp = json_member_string_or(incident, "wall_iso", "");
  event.source = "driver_shm";
  std::string stream = json_member_string_or(incident, "stream", "");
  // A stream not given as non-empty text is read as a number, 0 by default.
  if (stream.empty()) stream = std::to_string(json_member_u64_or(incident, "stream", 0));
  // "value" is consulted only when the incident has no "frames" member at all.
  const int64_t frames = json_member(incident, "frames") ? json_member_i64_or(incident, "frames")
                                                         : json_member_i64_or(incident, "value");
  event.summary = "incident stream=" + stream + " kind=" + std::to_string(json_member_u64_or(incident, "kind", 0)) +
                  " frames=" + std::to_string(frames) + " ep=" + std::to_string(json_member_u64_or(incident, "epoch", 0)) +
                  " seq=" + std::to_string(json_member_u64_or(incident, "seq", 0)) +
                  " window=" + std::to_string(array_size(incident, "pre_samples")) + "/" +
                  std::to_string(array_size(incident, "post_samples"));
  const std::string summary = json_member_string_or(incident, "summary", "");
  if (!summary.empty()) event.summary += " (" + summary + ")";
  return event;
}

}  // namespace

void scan_driver_telemetry(InspectionContext& c) {
  const auto it = c.entries.find("driver_telemetry.json");
  if (it == c.entries.end()) return;
  const nlohmann::json doc = parse_entry_json(c, it->second);
  if (!doc.is_object() || json_member_string_or(doc, "driver_telemetry", "") == "unavailable") {
    c.record.blind_spots.emplace_back(blind_spot::kDriverShmUnavailable);
    return;
  }
  // Without shared memory the counters and incidents are both left unread, and no blind spot is
  // added here.
  if (!json_member_bool_or(doc, "shm_available", false)) return;

  const double gap = json_member_double_or(doc, "callback_gap_max_us", 0.0);
  const uint64_t skips = json_member_u64_or(doc, "host_skips_in", 0);
  const uint64_t drops = json_member_u64_or(doc, "tx_slice_drops", 0);
  const double rxgap = json_member_double_or(doc, "rx_gap_max_us", 0.0);
  // Any skip or drop is enough on its own, and a gap of exactly 4500.0 us already counts.
  if (skips != 0 || drops != 0 || gap >= kHostStallGapUs) {
    record_finding(c, finding::kDriverShmHostStall,
                   "driver_telemetry.json: callback_gap_max_us=" + fixed_decimal(gap, 1) +
                       ", host_skips_in=" + std::to_string(skips) + ", tx_slice_drops=" + std::to_string(drops));
  }
  // A long callback gap suppresses the receive finding: gap 5000 with rxgap 12000 reports only the
  // stall. Skips alone do not, so gap 100, 3 skips and rxgap 12000 report both.
  if (gap < kHostStallGapUs && rxgap >= kReceiveGapUs) {
    record_finding(c, finding::kDriverShmRxGap, "driver_telemetry.json: rx_gap_max_us=" + fixed_decimal(rxgap, 1));
  }
  if (const nlohmann::json* incidents = json_member(doc, "incidents"); incidents && incidents->is_array()) {
    for (const nlohmann::json& incident : *incidents) {
      // Elements that are not objects are passed over, and the rest keep their order in the list.
      if (incident.is_object()) c.record.timeline.push_back(incident_event(incident));
    }
  }
}

}  // namespace kel::cli
