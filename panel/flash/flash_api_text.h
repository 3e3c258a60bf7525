#pragma once
// The small texts of the flash routes: their address syntax test.
#include <string>

namespace kel::driver::flash {

// True for 7 to 15 characters of digits and dots with exactly three dots (no range check).
bool looks_like_ipv4(const std::string& text);

}  // namespace kel::driver::flash
