/*
 * Reads the stored box reports in two passes over the same entry map. The first finds the newest
 * usable folder of each box and whether the diagnostics name any of these boxes; the second
 * applies the rules to the entries that this selection lets through. Telemetry is judged by its
 * counters, error logs by two text searches and then the ordinary line scan, other logs by the
 * line scan alone. Run xrun counts and box keys come from the context's box tables, which must be
 * filled beforehand.
 */
#include "cli/inspect/stagebox_evidence.h"

#include <string>

#include "cli/inspect/clock_anchor_evidence.h"
#include "cli/inspect/entry_json.h"
#include "cli/inspect/finding_code.h"
#include "cli/inspect/json_reading.h"
#include "cli/inspect/stagebox_log_scan.h"
#include "cli/inspect/stagebox_report_selection.h"
#include "observation/driver_log_stats.h"

namespace kel::cli {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The match is on any part of the path, so a name such as "stagebox.log.1" counts as well.
bool is_report_file(std::string_view name) {
  return contains(name, "sysinfo.json") || contains(name, "stagebox.err") || contains(name, "stagebox.log") ||
         contains(name, "dmesg.log");
}

void apply_telemetry_rules(InspectionContext& c, const BoxKeySet& run_keys, const std::string& name,
                           const std::string& text) {
  const nlohmann::json t = parse_entry_json(c, text);
  // A document with neither field is not treated as telemetry: it gives no finding and does not
  // mark box data as seen.
  if (!json_member(t, "ok") && !json_member(t, "node_id")) return;
  const auto count = [&t](const char* key) { return json_member_u64_or(t, key, 0); };

  const uint64_t ber = count("ber_errors");
  const uint64_t lock_losses = count("ber_lock_losses");
  if (ber != 0 || lock_losses != 0) {
    record_finding(c, finding::kStageboxBerErrors,
                   name + ": ber_errors=" + std::to_string(ber) + ", ber_lock_losses=" + std::to_string(lock_losses));
  }
  uint64_t xruns = 0;
  // Sources are tried from the most to the least specific. A present in-run field wins even at 0,
  // then the count from the diagnostics, and last the lifetime counter, where 1 becomes 0 but 3
  // stays 3.
  if (json_member(t, "alsa_xruns_in_run")) {
    xruns = count("alsa_xruns_in_run");
  } else if (const std::optional<uint64_t> from_diag = diag_run_xruns_for(c.box_tables, run_keys, name)) {
    xruns = *from_diag;
  } else {
    // The lifetime count: a single xrun at stream start is normal for a box.
    xruns = count("alsa_xruns");
    if (xruns < 2) xruns = 0;
  }
  const uint64_t playback = count("playback_xruns");
  if (xruns != 0 || playback != 0) {
    record_finding(
        c, finding::kStageboxAlsaXruns,
        name + ": alsa_xruns_in_run=" + std::to_string(xruns) + ", playback_xruns=" + std::to_string(playback));
  }
  // Set for error-free telemetry too: the verdict table uses it to rule out an unreachable box, so
  // it must not depend on a finding.
  c.signals.box_data_seen = true;
  const uint64_t lost = count("packets_lost");
  const uint64_t crc = count("hw_crc_errors");
  // Link flaps only accompany the evidence; on their own they do not raise this finding.
  if (lost != 0 || crc != 0) {
    record_finding(c, finding::kStageboxLinkErrors,
                   name + ": packets_lost=" + std::to_string(lost) + ", hw_crc_errors=" + std::to_string(crc) +
                       ", link_flaps=" + std::to_string(count("link_flaps")));
  }
}

void apply_log_rules(InspectionContext& c, const std::string& name, const std::string& text) {
  // The clock offset is looked up in the record as it stands now, so whatever it is derived from
  // has to be recorded before this pass.
  scan_stagebox_log(text, match_box_entry(name, c.record), c.record.timeline);
}

void apply_error_log_rules(InspectionContext& c, const std::string& name, const std::string& text) {
  if (contains(text, "did not answer on HTTP")) {
    record_finding(c, finding::kStageboxHttpUnreachable, name + ": stagebox did not answer on HTTP 5106");
  }
  uint64_t run_xruns = 0;
  if (kel::driver::measure::find_key_u64(text, "xruns_run=", &run_xruns) && run_xruns != 0) {
    record_finding(c, finding::kStageboxErrCaptureXrunsRun, name + ": xruns_run=" + std::to_string(run_xruns));
  }
  // An error log also goes through the line scan, so a line can add a timeline event besides the
  // findings above.
  apply_log_rules(c, name, text);
}

}  // namespace

BoxKeySet run_xrun_keys(const BoxEvidenceTables& tables) {
  BoxKeySet keys;
  for (const auto& [key, count] : tables.alsa_run_xruns) {
    if (key != "*") keys.add(key);
  }
  return keys;
}

std::optional<uint64_t> diag_run_xruns_for(const BoxEvidenceTables& tables, const BoxKeySet& run_keys,
                                           std::string_view entry_name) {
  if (const std::optional<std::string_view> key = run_keys.first_in(box_key(entry_name))) {
    // The lookup is dereferenced unchecked, so run_keys must have been built from these same
    // tables, as run_xrun_keys does.
    return tables.alsa_run_xruns.find(*key)->second;
  }
  const auto any_box = tables.alsa_run_xruns.find("*");
  if (any_box != tables.alsa_run_xruns.end()) return any_box->second;
  return std::nullopt;
}

void scan_stagebox_reports(InspectionContext& c) {
  BoxKeySet diag_keys;
  for (const std::string& key : c.box_tables.diag_box_keys) diag_keys.add(key);
  const BoxKeySet run_keys = run_xrun_keys(c.box_tables);
  StageboxReportFolders folders;
  std::string_view key;
  std::string_view folder;
  for (const auto& [name, contents] : c.entries) {
    // Only files the rules can read count here, so a folder holding nothing but other files cannot
    // become a box's newest.
    if (!is_report_file(name) || !parse_stagebox_entry_name(name, &key, &folder)) continue;
    // A report cut short by a full disk or a crash (an empty file, a hidden folder) is not the newest.
    if (contents.empty() || folder.find("/.") != std::string_view::npos) continue;
    // The greatest folder name is the newest report, also where the store told two reports of
    // one second apart with a suffix ("..._ondemand-2"), whose entries sort before the first's.
    const auto newest = folders.box_report_dirs.find(key);
    if (newest == folders.box_report_dirs.end())
      folders.box_report_dirs.emplace(std::string(key), std::string(folder));
    else if (folder > newest->second)
      newest->second = folder;
  }
  // The filter by diagnostics is switched on only if it would keep at least one stored box. When
  // the diagnostics name only boxes without a stored report, the flag stays false and every box is
  // read.
  for (const auto& [box, dir] : folders.box_report_dirs) {
    if (is_known_box_key(diag_keys, box)) {
      folders.box_keys_known = true;
      break;
    }
  }
  // Needs the folder map complete, hence a second walk. Entries outside "stagebox/" pass the
  // selection and are then judged by name alone.
  for (const auto& [name, contents] : c.entries) {
    if (!stagebox_entry_selected(name, folders, diag_keys)) continue;
    // The first matching name decides, so each entry gets one set of rules.
    if (contains(name, "sysinfo.json")) {
      apply_telemetry_rules(c, run_keys, name, contents);
    } else if (contains(name, "stagebox.err")) {
      apply_error_log_rules(c, name, contents);
    } else if (contains(name, "stagebox.log") || contains(name, "dmesg.log")) {
      apply_log_rules(c, name, contents);
    }
  }
}

}  // namespace kel::cli
