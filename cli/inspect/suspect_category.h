#pragma once
// The category that a self-test verdict code names.
#include <optional>
#include <string_view>

#include "cli/inspect/bundle_inspection.h"

namespace kel::cli {

// The category of a verdict code text (the category names and a few older aliases, compared
// whole and case-sensitively); nothing for any other text, the empty one included.
std::optional<SuspectCategory> suspect_category(std::string_view code);

}  // namespace kel::cli
