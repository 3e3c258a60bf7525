#pragma once
// Small readers of members of box and mixer replies: none of them throws, and a member of an
// unexpected type gives the default.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kel::driver {

// The parsed text when it is a JSON object; an empty object otherwise (empty, invalid, not an object).
nlohmann::json parse_json_object_or_empty(const std::string& text);
// The member's text when value is an object with that string member; else fallback.
std::string json_member_string_or(const nlohmann::json& value, const char* key, const std::string& fallback);
// An unsigned integer member as it is, a signed one when above 0 (else 0); anything else fallback.
uint64_t json_member_uint_or(const nlohmann::json& value, const char* key, uint64_t fallback);
// An integer member (signed or unsigned) as a signed 64-bit value; anything else fallback.
int64_t json_member_int_or(const nlohmann::json& value, const char* key, int64_t fallback);
// A boolean member; anything else fallback.
bool json_member_bool_or(const nlohmann::json& value, const char* key, bool fallback);
// The non-empty strings of an array member, in order; empty when the member is no array.
std::vector<std::string> json_member_string_list(const nlohmann::json& value, const char* key);

}  // namespace kel::driver
