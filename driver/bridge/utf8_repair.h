#pragma once
#include <string>
#include <string_view>

namespace kel::driver {

// The text with every ill-formed UTF-8 sequence (stray, overlong, surrogate, cut short or beyond
// U+10FFFF) replaced by U+FFFD, one per maximal ill-formed part; well-formed text comes back unchanged.
std::string repair_utf8(std::string_view text);

}  // namespace kel::driver
