#pragma once
// An entry's text parsed for an evidence pass, within the memory bound of one document.
#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/inspect/inspection_context.h"

namespace kel::cli {

// The parsed text, as parse_json_quietly gives it; when its document would pass the memory bound
// it reads as a discarded value, *too_large says so and the record gets the size-cap blind spot
// (once).
nlohmann::json parse_entry_json(InspectionContext& c, std::string_view text, bool* too_large = nullptr);

}  // namespace kel::cli
