/*
 * Turns the entries under one name prefix into findings, timeline events and at most a blind spot
 * per verification record. The scan walks that run of the sorted entry map once and hands each
 * entry on by name: verification records are parsed as JSON, boot reports are read as plain text.
 * Results go straight into the shared context, so nothing is carried from one entry to the next.
 */
#include "cli/inspect/offline_card_evidence.h"

#include <string>

#include "cli/bundle/offline_card_sources.h"
#include "cli/inspect/entry_json.h"
#include "cli/inspect/finding_code.h"
#include "cli/inspect/json_reading.h"

namespace kel::cli {
namespace {

constexpr std::string_view kCardPrefix = "offline_flash/";

void add_offline_event(BundleInspection& record, const std::string& name, std::string summary) {
  // A card file gives no host clock time, so the time is 0 and the entry name fills the timestamp
  // text.
  record.timeline.push_back({0, name, "offline_flash", std::move(summary)});
}

void check_verification(InspectionContext& c, const std::string& name, const std::string& contents) {
  const nlohmann::json doc = parse_entry_json(c, contents);
  const nlohmann::json* verified = json_member(doc, "verified");
  // Only a boolean false goes on; a missing "verified" or one of another type, such as the string
  // "false", leaves no trace in the record.
  if (!verified || !verified->is_boolean() || verified->get<bool>()) return;
  const uint64_t mismatched = json_member_u64_or(doc, "mismatched_count", 0);
  const uint64_t missing = json_member_u64_or(doc, "missing_count", 0);
  if (mismatched == 0 && missing == 0) {
    // No listed file failed: the card's release list named nothing to check, which says nothing
    // about the card's files.
    c.record.blind_spots.emplace_back(blind_spot::kOfflineFlashManifestUnverifiable);
    return;
  }
  record_finding(c, finding::kOfflineFlashCorruptSha256,
                 name + ": verified=false (mismatched=" + std::to_string(mismatched) +
                     ", missing=" + std::to_string(missing) + ")");
  add_offline_event(c.record, name, "SHA-256 verification failed on STAGEBOX USB image");
}

void take_boot_report(InspectionContext& c, const std::string& name, std::string_view contents) {
  // Without a newline find gives npos and substr keeps the whole text; empty contents end in the
  // generic sentences below.
  std::string_view line = contents.substr(0, contents.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string first_line(line);
  record_finding(c, finding::kOfflineFlashBootReport,
                 name + ": " + (first_line.empty() ? "offline boot report collected" : first_line), name);
  add_offline_event(c.record, name, first_line.empty() ? "offline boot report" : first_line);
}

}  // namespace

bool is_offline_boot_report_entry(std::string_view name) {
  static constexpr std::string_view kReports = "/stagebox/reports/";
  if (!name.starts_with(kCardPrefix)) return false;
  const size_t card_end = name.find('/', kCardPrefix.size());
  // For "offline_flash/usb1/stagebox/reports/boot-1.txt" card_end is 18, the slash after "usb1",
  // and the rest starts with that slash to match kReports. "offline_flash//stagebox/..." has an
  // empty card name and is refused.
  if (card_end == std::string_view::npos || card_end == kCardPrefix.size()) return false;
  const std::string_view rest = name.substr(card_end);
  if (!rest.starts_with(kReports)) return false;
  const std::string_view file = rest.substr(kReports.size());
  return file.find('/') == std::string_view::npos && is_boot_report_name(std::string(file));
}

void scan_offline_card(InspectionContext& c) {
  // Names are sorted, so those with the prefix stand together and the first one without it ends
  // the walk.
  for (auto it = c.entries.lower_bound(std::string(kCardPrefix));
       it != c.entries.end() && it->first.starts_with(kCardPrefix); ++it) {
    const std::string& name = it->first;
    if (name.find("manifest_verification.json", kCardPrefix.size()) != std::string::npos)
      check_verification(c, name, it->second);
    if (is_offline_boot_report_entry(name)) take_boot_report(c, name, it->second);
  }
}

}  // namespace kel::cli
