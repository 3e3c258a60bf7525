#pragma once
// The small texts of the flash routes: their JSON string escape, error body, query lookup and
// address syntax test.
#include <map>
#include <string>

namespace kel::driver::flash {

// The text for use between JSON quotes: line feed as \n, other bytes below 0x20 as \u00xx
// (lowercase), quote and backslash escaped, every other byte (UTF-8 included) unchanged.
std::string json_escape(const std::string& text);
// {"ok":false,"error":"<code>"} with ,"detail":"<detail>" before the brace when detail is not empty.
std::string error_body(const std::string& code, const std::string& detail);
// The value of name in the query, empty when absent.
std::string query_value(const std::map<std::string, std::string>& query, const std::string& name);
// True for 7 to 15 characters of digits and dots with exactly three dots (no range check).
bool looks_like_ipv4(const std::string& text);

}  // namespace kel::driver::flash
