#pragma once
// Single values out of small flat JSON replies, without a parser. A key is found wherever its
// quoted name first occurs in the text, at any depth, even inside a string value; callers rely on
// this to reach keys of nested objects with the same call.
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::driver {

// The raw text of the value of the first "key" in text: a quoted value up to the next double
// quote (no escapes interpreted), else the text up to the first comma, closing brace, line feed or
// carriage return with trailing spaces, tabs and carriage returns removed; empty when absent.
std::string json_scan_raw(std::string_view text, std::string_view key);

// The value of the first "key" in text as json_scan_raw finds it, but a quoted value ends at the
// first unescaped double quote and its escapes are decoded (\u sequences to UTF-8, a lone
// surrogate to U+FFFD), so text a peer escaped comes back whole; empty when absent, unterminated
// or holding an unknown escape.
std::string json_scan_string(std::string_view text, std::string_view key);

// The value as an unsigned 64-bit decimal (strtoull rules: a minus sign wraps); fallback when the
// key is absent, holds no digits or is out of range.
uint64_t json_scan_u64(std::string_view text, std::string_view key, uint64_t fallback);

// The value as a double (strtod rules: nan and inf convert); fallback when the key is absent,
// holds no number or is out of range.
double json_scan_double(std::string_view text, std::string_view key, double fallback);

// The value as a signed 64-bit decimal; 0 when the key is absent, holds no digits or is out of range.
int64_t json_scan_i64(std::string_view text, std::string_view key);

}  // namespace kel::driver
