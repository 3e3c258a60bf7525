/*
 * Splits stored report names into box and folder, and decides from the folder map and the
 * diagnostics' keys whether an entry is read. The map and its flag must be complete before the
 * first selection.
 */
#include "cli/inspect/stagebox_report_selection.h"

#include "cli/inspect/clock_anchor_evidence.h"

namespace kel::cli {

bool parse_stagebox_entry_name(std::string_view name, std::string_view* box_key, std::string_view* report_folder) {
  static constexpr std::string_view kPrefix = "stagebox/";
  if (!name.starts_with(kPrefix)) return false;
  // "stagebox/a/r1/sysinfo.json" gives the key "stagebox/a" and the folder "stagebox/a/r1";
  // "stagebox/x" has no second slash and is refused.
  const size_t first = name.find('/', kPrefix.size());
  if (first == std::string_view::npos) return false;
  *box_key = name.substr(0, first);
  *report_folder = name.substr(0, name.rfind('/'));
  return true;
}

bool is_known_box_key(const BoxKeySet& diag_box_keys, std::string_view key) {
  return diag_box_keys.empty() || diag_box_keys.first_in(box_key(key)).has_value();
}

bool stagebox_entry_selected(std::string_view name, const StageboxReportFolders& folders,
                             const BoxKeySet& diag_box_keys) {
  std::string_view key;
  std::string_view folder;
  if (!parse_stagebox_entry_name(name, &key, &folder)) return true;
  if (folders.box_keys_known && !is_known_box_key(diag_box_keys, key)) return false;
  const auto it = folders.box_report_dirs.find(key);
  // A box with no folder on record is not restricted.
  return it == folders.box_report_dirs.end() || it->second == folder;
}

}  // namespace kel::cli
