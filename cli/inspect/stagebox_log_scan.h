#pragma once
// A box log's lines of interest (events, xruns, errors, warnings, OSC, tuning, link changes) as
// timeline events, placed on the host clock through the box's clock offset.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/inspect/bundle_inspection.h"

namespace kel::cli {

// Appends the last 64 lines of interest of text to timeline, in line order; a line's "mono=" time
// plus offset gives its host time when an offset applies, and summaries keep 180 bytes.
void scan_stagebox_log(std::string_view text, std::optional<int64_t> offset, std::vector<TimelineEvent>& timeline);

}  // namespace kel::cli
