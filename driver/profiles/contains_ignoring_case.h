#pragma once
#include <string_view>

namespace kel::driver {

// True when needle occurs in text with the letters A-Z compared as a-z (other bytes exactly).
// An empty needle is always contained; a non-empty needle never in an empty text.
bool contains_ignoring_case(std::string_view text, std::string_view needle);

}  // namespace kel::driver
