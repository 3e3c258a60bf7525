/*
 * Takes the bundle's identity, its clock anchors and problems with single boxes from four JSON
 * entries and writes them into the shared record. The order of the passes matters: the manifest
 * sets the stamps outright, the build information fills those still empty, and the panel state
 * looks for a mismatch while none is recorded. Anchors from the manifest and from the separate
 * file go through the same index in the context. A missing or malformed manifest leaves its own
 * blind spot; the other entries are optional and are passed over.
 */
#include "cli/inspect/manifest_evidence.h"

#include "cli/inspect/clock_anchor_evidence.h"
#include "cli/inspect/entry_json.h"
#include "cli/inspect/finding_code.h"
#include "cli/inspect/json_reading.h"

namespace kel::cli {
namespace {

// The parsed entry, or a discarded value when the bundle does not hold it.
nlohmann::json parse_entry(InspectionContext& c, const char* name, bool* present = nullptr) {
  const auto it = c.entries.find(name);
  // Absent and malformed entries both come back as discarded values; this flag is how
  // scan_manifest tells them apart.
  if (present) *present = it != c.entries.end();
  if (it == c.entries.end()) return nlohmann::json(nlohmann::json::value_t::discarded);
  return parse_entry_json(c, it->second);
}

void fill_if_empty(std::string& member, const nlohmann::json& doc, const char* key) {
  if (member.empty()) member = json_member_string_or(doc, key, "");
}

// The boxes that the collecting run asked and that answered neither logs nor telemetry.
void scan_skipped_boxes(InspectionContext& c, const nlohmann::json& manifest) {
  const nlohmann::json* skipped = json_member(manifest, "skipped");
  if (!skipped || !skipped->is_array()) return;
  for (const nlohmann::json& entry : *skipped) {
    const std::string name = json_member_string_or(entry, "name", "");
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // The substr(9) below drops the nine characters of "stagebox:", so "stagebox:foh" is reported
    // as "foh". An entry that is not an object reads as an empty name and is skipped here too.
    if (name.rfind("stagebox:", 0) != 0 || json_member_string_or(entry, "reason", "") != "http_5106_unreachable")
      continue;
    record_finding(c, finding::kStageboxHttpUnreachable,
                   "bundle_manifest.json: stagebox " + name.substr(9) + " did not answer on HTTP 5106");
  }
}

}  // namespace

void scan_manifest(InspectionContext& c) {
  bool present = false;
  const nlohmann::json manifest = parse_entry(c, "bundle_manifest.json", &present);
  if (!present) {
    c.record.blind_spots.emplace_back(blind_spot::kLegacyBundleWithoutManifest);
    return;
  }
  if (!manifest.is_object()) {
    c.record.blind_spots.emplace_back(blind_spot::kInvalidBundleManifestJson);
    return;
  }
  c.record.has_manifest = true;
  // A manifest without a usable version number counts as version 1.
  c.record.manifest_schema_version = static_cast<uint32_t>(json_member_u64_or(manifest, "schema_version", 1));
  c.record.release = json_member_string_or(manifest, "release", "");
  c.record.driver_build_stamp = json_member_string_or(manifest, "driver_build_stamp", "");
  c.record.mixer_build_stamp = json_member_string_or(manifest, "mixer_build_stamp", "");
  // The list and the single anchor are independent: a manifest may carry either or both, and the
  // list is added first.
  if (const nlohmann::json* anchors = json_member(manifest, "clock_anchors"); anchors && anchors->is_array()) {
    for (const nlohmann::json& a : *anchors) add_clock_anchor(c.record, a, c.anchor_index);
  }
  if (const nlohmann::json* anchor = json_member(manifest, "clock_anchor"); anchor && anchor->is_object()) {
    add_clock_anchor(c.record, *anchor, c.anchor_index);
  }
  scan_skipped_boxes(c, manifest);
}

void scan_clock_anchor_file(InspectionContext& c) {
  const nlohmann::json anchors = parse_entry(c, "clock_anchors.json");
  if (!anchors.is_array()) return;
  for (const nlohmann::json& a : anchors) add_clock_anchor(c.record, a, c.anchor_index);
}

void scan_build_info(InspectionContext& c) {
  const nlohmann::json info = parse_entry(c, "build_info.json");
  if (!info.is_object()) return;
  fill_if_empty(c.record.release, info, "release");
  fill_if_empty(c.record.driver_build_stamp, info, "driver_build_stamp");
  fill_if_empty(c.record.mixer_build_stamp, info, "mixer_build_stamp");
  const nlohmann::json* boxes = json_member(info, "boxes");
  if (!boxes || !boxes->is_array()) return;
  for (const nlohmann::json& box : *boxes) {
    const nlohmann::json* match = json_member(box, "build_match");
    // Only an explicit false counts as a mismatch; an absent, null or non-boolean member says
    // nothing about the box.
    if (!match || !match->is_boolean() || match->get<bool>()) continue;
    c.record.build_mismatch = true;
    const nlohmann::json* ip = json_member(box, "ip");
    // An ip that is a string is used even when empty; node_id stands in when ip is absent or of
    // another type.
    const std::string who = ip && ip->is_string() ? ip->get<std::string>() : json_member_string_or(box, "node_id", "");
    record_finding(c, finding::kBuildMismatch, "build_info.json: build_match=false for box " + who);
  }
}

void scan_panel_state(InspectionContext& c) {
  const nlohmann::json state = parse_entry(c, "panel_state.json");
  // No object test is needed before this: json_member gives null for a discarded or non-object
  // state, and the pass ends on the next line.
  const nlohmann::json* boxes = json_member(state, "boxes");
  if (!boxes || !boxes->is_array()) return;
  for (const nlohmann::json& box : *boxes) {
    if (!box.is_object()) continue;
    const std::string ip = json_member_string_or(box, "ip", "");
    if (json_member_bool_or(box, "no_local_address", false)) {
      record_finding(c, finding::kSubnetNoLocalAddress,
                     "panel_state.json: stagebox beacon heard without local subnet IPv4 address (" + ip + ")");
    }
    // Placed after the address test so that each box is still checked for its address once a
    // mismatch is known. If two boxes here do not match, the first is reported and the second is
    // not.
    if (c.record.build_mismatch) continue;
    const nlohmann::json* match = json_member(box, "build_match");
    if (match && match->is_boolean() && !match->get<bool>()) {
      c.record.build_mismatch = true;
      record_finding(c, finding::kBuildMismatch, "panel_state.json: build_match=false (" + ip + ")");
    }
  }
}

}  // namespace kel::cli
