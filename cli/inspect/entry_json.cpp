/*
 * Parses one entry's text under the default memory bound and notes in the record's blind spots
 * when that bound stopped the parse.
 */
#include "cli/inspect/entry_json.h"

#include <algorithm>

#include "cli/inspect/bundle_archive_reader.h"
#include "cli/inspect/finding_code.h"
#include "cli/inspect/json_reading.h"

namespace kel::cli {

nlohmann::json parse_entry_json(InspectionContext& c, std::string_view text, bool* too_large_out) {
  bool too_large = false;
  nlohmann::json doc = parse_json_quietly(text, &too_large);
  if (too_large_out) *too_large_out = too_large;
  std::vector<std::string>& spots = c.record.blind_spots;
  // Several oversized entries still leave a single blind spot, hence the search before adding.
  if (too_large && std::find(spots.begin(), spots.end(), blind_spot::kInspectionSizeCapReached) == spots.end())
    spots.emplace_back(blind_spot::kInspectionSizeCapReached);
  return doc;
}

}  // namespace kel::cli
