/*
 * Renders a finished record without changing it, as a JSON object or as lines of text for a
 * terminal. The JSON form writes its members whatever their state, so an archive that did not open
 * still gives a full object. The text form stops after the status line in that case and otherwise
 * leaves out sections with nothing to show. Finding codes appear in the JSON alone; the text gives
 * the evidence sentences instead.
 */
#include "cli/inspect/inspection_report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/commands/console_text.h"

namespace kel::cli {
namespace {

// Bundle texts are printed with their control bytes as \xNN: a bundle cannot drive the reader's
// terminal or start a report line of its own.
std::string shown(const std::string& text) { return console_safe_text(text); }

}  // namespace

std::string inspection_to_json(const BundleInspection& r) {
  nlohmann::json anchors = nlohmann::json::array();
  for (const BundleClockAnchor& a : r.clock_anchors) {
    // The outer braces hold pairs that start with a string, which the library turns into an object
    // and not into an array of arrays.
    anchors.push_back({{"ip", a.ip}, {"node_id", a.node_id}, {"offset_ns", a.offset_ns}, {"rtt_us", a.rtt_us}});
  }
  nlohmann::json timeline = nlohmann::json::array();
  for (const TimelineEvent& e : r.timeline) {
    timeline.push_back(
        {{"host_mono_ns", e.host_mono_ns}, {"source", e.source}, {"summary", e.summary}, {"timestamp", e.timestamp}});
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["archive_opened"] = r.archive_opened;
  doc["blind_spots"] = r.blind_spots;
  doc["build_mismatch"] = r.build_mismatch;
  doc["clock_anchors"] = std::move(anchors);
  doc["clock_offset_ns"] = r.clock_offset_ns;
  doc["clock_rtt_us"] = r.clock_rtt_us;
  doc["driver_build_stamp"] = r.driver_build_stamp;
  doc["entries"] = r.entries;
  doc["entry_count"] = static_cast<uint64_t>(r.entries.size());
  doc["evidence"] = r.evidence;
  doc["findings"] = r.findings;
  doc["has_manifest"] = r.has_manifest;
  doc["have_clock_anchor"] = r.have_clock_anchor;
  doc["manifest_schema_version"] = r.manifest_schema_version;
  doc["mixer_build_stamp"] = r.mixer_build_stamp;
  doc["primary_suspect"] = r.primary_suspect;
  doc["release"] = r.release;
  doc["timeline"] = std::move(timeline);
  doc["verdict_summary"] = r.verdict_summary;
  doc["zip_path"] = r.zip_path;
  // The library's default handler throws on ill-formed UTF-8, and bundle texts may hold such
  // bytes; with replace the report is still written. The false before it leaves other non-ASCII
  // characters unescaped.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string inspection_to_text(const BundleInspection& r) {
  std::string out = "=== Kelvane Audio Diagnostic Bundle Inspection ===\n";
  out += "Archive:         " + shown(r.zip_path) + "\n";
  // No evidence pass ran in this case, so the sections below would have nothing to report.
  if (!r.archive_opened) {
    out += "Status:          ERROR (" + shown(r.verdict_summary) + ")\n";
    return out;
  }
  out += "Entries:         " + std::to_string(r.entries.size());
  out += r.has_manifest ? " (manifest v" + std::to_string(r.manifest_schema_version) + " present)\n"
                        : " (legacy archive without manifest)\n";
  // One known stamp is enough for the line. A missing release or driver stamp shows as "-", a
  // missing mixer stamp is left out: release r1 alone gives "release=r1 driver=-".
  if (!r.release.empty() || !r.driver_build_stamp.empty() || !r.mixer_build_stamp.empty()) {
    out += "Build:           release=" + (r.release.empty() ? std::string("-") : shown(r.release));
    out += " driver=" + (r.driver_build_stamp.empty() ? std::string("-") : shown(r.driver_build_stamp));
    if (!r.mixer_build_stamp.empty()) out += " mixer=" + shown(r.mixer_build_stamp);
    if (r.build_mismatch) out += " [MISMATCH]";
    out += "\n";
  }
  if (r.have_clock_anchor) {
    // One decimal is kept, so 182.46 prints as 182.5. The size limit makes snprintf cut a huge
    // value short instead of writing past the buffer.
    char rtt[48];
    std::snprintf(rtt, sizeof rtt, "%.*f", 1, r.clock_rtt_us);
    out += "Clock Anchor:    offset_ns=" + std::to_string(r.clock_offset_ns) + " rtt_us=" + rtt +
           " boxes=" + std::to_string(r.clock_anchors.size()) + "\n";
  }
  out += "Primary Suspect: " + shown(r.primary_suspect) + "\n";
  out += "Verdict:         " + shown(r.verdict_summary) + "\n";
  if (!r.evidence.empty()) {
    out += "\nEvidence:\n";
    for (const std::string& item : r.evidence) out += "  - " + shown(item) + "\n";
  }
  if (!r.blind_spots.empty()) {
    out += "\nMissing / Legacy Gaps:\n";
    for (const std::string& item : r.blind_spots) out += "  - " + shown(item) + "\n";
  }
  if (!r.timeline.empty()) {
    out += "\nCorrelated Timeline (" + std::to_string(r.timeline.size()) + " events):\n";
    for (const TimelineEvent& e : r.timeline) {
      out += "  [" + shown(e.source) + "]";
      // Zero is what an event without a readable host time carries, so it is not printed as a
      // time.
      if (e.host_mono_ns != 0) out += " mono=" + std::to_string(e.host_mono_ns);
      if (!e.timestamp.empty()) out += " " + shown(e.timestamp);
      out += " \u2014 " + shown(e.summary) + "\n";
    }
  }
  return out;
}

}  // namespace kel::cli
