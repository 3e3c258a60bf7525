#pragma once
// Which stored box reports of a bundle the stagebox pass reads: the newest report folder of each
// box, and only the boxes that sent diagnostics when any box did.
#include <map>
#include <string>
#include <string_view>
#include "cli/inspect/box_key_set.h"

namespace kel::cli {

// The newest report folder per box key, and whether some of those boxes sent diagnostics.
struct StageboxReportFolders {
  std::map<std::string, std::string, std::less<>> box_report_dirs;
  bool box_keys_known = false;
};

// For "stagebox/<node>/.../<file>": true with the box key "stagebox/<node>" and the report folder
// (the name up to its last "/"), both views into name; false for other names.
bool parse_stagebox_entry_name(std::string_view name, std::string_view* box_key, std::string_view* report_folder);

// True when diag_box_keys is empty or one of its keys stands, at word bounds, in the sanitised
// box key.
bool is_known_box_key(const BoxKeySet& diag_box_keys, std::string_view box_key);

// True for entries outside the report store, and for a report entry of a known (or unfiltered)
// box that lies in its box's newest folder.
bool stagebox_entry_selected(std::string_view name, const StageboxReportFolders& folders,
                             const BoxKeySet& diag_box_keys);

}  // namespace kel::cli
