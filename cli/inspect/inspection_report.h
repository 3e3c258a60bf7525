#pragma once
// The two renderings of a finished inspection: the JSON report and the text report. Both copy the
// record's lists in order and end with a line feed.
#include <string>

#include "cli/inspect/bundle_inspection.h"

namespace kel::cli {

// The record as one JSON object, members sorted by name, indented by 2; ill-formed UTF-8 from the
// bundle written as U+FFFD.
std::string inspection_to_json(const BundleInspection& record);

// The record as the text report; bytes below 0x20 and 0x7F in its texts written as \xNN.
std::string inspection_to_text(const BundleInspection& record);

}  // namespace kel::cli
