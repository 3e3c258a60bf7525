#pragma once
// The small texts of the flash routes: their query lookup and address syntax test.
#include <map>
#include <string>

namespace kel::driver::flash {

// The value of name in the query, empty when absent.
std::string query_value(const std::map<std::string, std::string>& query, const std::string& name);
// True for 7 to 15 characters of digits and dots with exactly three dots (no range check).
bool looks_like_ipv4(const std::string& text);

}  // namespace kel::driver::flash
