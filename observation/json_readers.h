#pragma once
// The JSON helpers the measurement and the self-test share: a strict test of whether a reply is a
// JSON object or array, the string quoting, and member readers that never throw and give their
// default for a member that is absent or of another type.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/text/json_escape.h"  // json_quote

namespace kel::driver {

// True when text, trimmed of spaces, tabs, line feeds and carriage returns, is one complete strict
// JSON object or array (no comments, nothing after the value). Never throws.
bool looks_like_json(std::string_view text);

// True when text is one complete strict JSON value of any kind (a NUL byte anywhere makes it not
// one). Never throws.
bool is_strict_json(std::string_view text);

// The parsed text when it is a JSON object; an empty object for empty text, invalid JSON or any
// other kind of value.
nlohmann::json parse_json_object_or_empty(std::string_view text);

// The member's text when value is an object whose member key is a string; else fallback.
std::string json_member_string_or(const nlohmann::json& value, std::string_view key, const std::string& fallback);
// An unsigned integer member unchanged, a signed one when above 0 (else 0); fallback for an absent
// member or one of any other kind (fractions, booleans, strings).
uint64_t json_member_uint_or(const nlohmann::json& value, std::string_view key, uint64_t fallback);
// An integer member (signed or unsigned) as signed 64-bit; fallback for anything else.
int64_t json_member_int_or(const nlohmann::json& value, std::string_view key, int64_t fallback);
// A boolean member; fallback for anything else.
bool json_member_bool_or(const nlohmann::json& value, std::string_view key, bool fallback);
// The non-empty string elements of an array member, in order; empty for anything else.
std::vector<std::string> json_member_string_list(const nlohmann::json& value, std::string_view key);

// A counter read "with default": absent or of another kind (string, null, object, array) gives
// fallback; a boolean 0 or 1; a negative number 0; a fraction truncated and held in the unsigned
// 64-bit range.
uint64_t json_member_counter_or(const nlohmann::json& value, std::string_view key, uint64_t fallback);
// A number member as a double; fallback for anything else.
double json_member_double_or(const nlohmann::json& value, std::string_view key, double fallback);
// The member when value is an object holding key as an object; null otherwise.
const nlohmann::json* json_member_object(const nlohmann::json& value, std::string_view key);

}  // namespace kel::driver
