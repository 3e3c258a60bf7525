#pragma once
#include <string>
#include <string_view>

namespace kel::driver {

// The text for use inside JSON double quotes: quote, backslash and bytes below 0x20 escaped
// (\b \t \n \f \r, others as \u00xx); every other byte, 0x80 and above included, copied unchanged.
std::string json_escape(std::string_view text);

}  // namespace kel::driver
