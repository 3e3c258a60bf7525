/*
 * Scans the inspected entries for box diagnostics and spreads what they hold over the shared
 * context. Each matching entry is parsed once; its name gives the box key for the xrun table and
 * the clock offset for its incidents. Xruns and listed anomalies become findings, while flight
 * recorder incidents become timeline events. An entry that does not parse to an object is passed
 * over before any of these steps.
 */
#include "cli/inspect/box_diagnostics_evidence.h"

#include <limits>
#include <string>

#include "cli/inspect/entry_json.h"
#include "cli/inspect/anomaly_evidence.h"
#include "cli/inspect/box_host_time.h"
#include "cli/inspect/clock_anchor_evidence.h"
#include "cli/inspect/json_reading.h"

namespace kel::cli {
namespace {

constexpr std::string_view kDiagPrefix = "stagebox_diag_";

// The sanitised box key of a "stagebox_diag_" name: the rest of the name up to its last ".json".
std::string diag_entry_box_key(std::string_view name) {
  // Entries matched only by "kernel_diag" end here with an empty key.
  if (!name.starts_with(kDiagPrefix)) return {};
  std::string_view rest = name.substr(kDiagPrefix.size());
  // Whatever follows the last ".json" goes too: "stagebox_diag_b1.json.gz" passes "b1" to box_key.
  // Without ".json" the whole rest is used.
  const size_t json = rest.rfind(".json");
  if (json != std::string_view::npos) rest = rest.substr(0, json);
  return box_key(rest);
}

// headroom_ns, else headroom_us in nanoseconds (held at the signed range), else 0.
int64_t incident_headroom_ns(const nlohmann::json& incident) {
  // Presence decides, not value: a headroom_ns of 0 does not fall back to headroom_us.
  if (json_member(incident, "headroom_ns")) return json_member_i64_or(incident, "headroom_ns");
  if (!json_member(incident, "headroom_us")) return 0;
  const int64_t us = json_member_i64_or(incident, "headroom_us");
  int64_t ns = 0;
  // 250 us gives 250000 ns. On overflow ns holds a wrapped value, so the sign of us picks the
  // limit: 10^16 us would be 10^19 ns and is held at the maximum.
  if (__builtin_mul_overflow(us, int64_t{1000}, &ns))
    return us < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return ns;
}

// The element count of an array member, else the count member.
uint64_t sample_count(const nlohmann::json& incident, const char* array_key, const char* count_key) {
  const nlohmann::json* samples = json_member(incident, array_key);
  // An empty array counts as 0 samples; the count member is not consulted then.
  if (samples && samples->is_array()) return samples->size();
  return json_member_u64_or(incident, count_key, 0);
}

void read_alsa_runtime(InspectionContext& c, const std::string& name, const nlohmann::json& diag,
                       const std::string& key) {
  const nlohmann::json* alsa = json_member(diag, "alsa_runtime");
  if (!alsa || !alsa->is_object() || !json_member(*alsa, "xruns_in_run")) return;
  const uint64_t run = json_member_u64_or(*alsa, "xruns_in_run", 0);
  const uint64_t playback = json_member_u64_or(*alsa, "playback_xruns", 0);
  // Stored even when 0, so a box that reported no xruns differs from one that reported nothing. An
  // entry without a key is filed under "*".
  c.box_tables.alsa_run_xruns[key.empty() ? std::string("*") : key] = run;
  const std::string node = json_member_string_or(diag, "node_id", "");
  // The same count is filed under the node's key as well, so a lookup by either key finds it.
  if (!node.empty()) c.box_tables.alsa_run_xruns[box_key(node)] = run;
  // Playback xruns alone are enough for a finding, though the table holds only the run count.
  if (run != 0 || playback != 0) {
    record_finding(
        c, finding::kStageboxDiagAlsaRuntimeXruns,
        name + ": alsa_runtime.xruns_in_run=" + std::to_string(run) + ", playback_xruns=" + std::to_string(playback));
  }
}

void read_incidents(InspectionContext& c, const std::string& name, const nlohmann::json& diag,
                    std::optional<int64_t> offset) {
  const nlohmann::json* recorder = json_member(diag, "flight_recorder");
  const nlohmann::json* incidents = recorder ? json_member(*recorder, "incidents") : nullptr;
  if (!incidents || !incidents->is_array()) return;
  for (const nlohmann::json& incident : *incidents) {
    if (!incident.is_object()) continue;
    const uint64_t box_time =
        json_member_u64_or(incident, "monotonic_ns", json_member_u64_or(incident, "mono_ns", 0));
    const uint64_t id = json_member_u64_or(incident, "id", json_member_u64_or(incident, "incident_id", 0));
    TimelineEvent event;
    // The offset may be empty; the raw box clock reading stays in the timestamp either way.
    event.host_mono_ns = box_event_host_time(box_time, offset);
    event.timestamp = "box_mono=" + std::to_string(box_time);
    event.source = "stagebox";
    event.summary = name + " flight_incident id=" + std::to_string(id) +
                    " kind=" + std::to_string(json_member_u64_or(incident, "kind", 0)) +
                    " headroom_ns=" + std::to_string(incident_headroom_ns(incident)) +
                    " pre=" + std::to_string(sample_count(incident, "pre_samples", "pre_count")) +
                    " post=" + std::to_string(sample_count(incident, "post_samples", "post_count"));
    // Events are appended in the order they are read, with no sorting by time here.
    c.record.timeline.push_back(std::move(event));
  }
}

}  // namespace

void scan_box_diagnostics(InspectionContext& c) {
  for (const auto& [name, contents] : c.entries) {
    if (!name.starts_with(kDiagPrefix) && name.find("kernel_diag") == std::string::npos) continue;
    const nlohmann::json diag = parse_entry_json(c, contents);
    if (!diag.is_object()) continue;
    const std::string key = diag_entry_box_key(name);
    if (!key.empty()) c.box_tables.diag_box_keys.push_back(key);
    read_alsa_runtime(c, name, diag, key);
    const std::optional<int64_t> offset = match_box_entry(name, c.record);
    append_anomalies(c, name, diag, finding::kStageboxDiagAnomaly);
    read_incidents(c, name, diag, offset);
    // Set for any matching entry that parsed to an object, even one with no xruns, anomalies or
    // incidents.
    c.signals.box_data_seen = true;
  }
}

}  // namespace kel::cli
