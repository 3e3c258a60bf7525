#pragma once
// Reading bundle JSON without ever raising: a text that does not parse reads as a discarded value,
// and a member of an unexpected type reads as the fallback.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "observation/json_readers.h"

namespace kel::cli {

// The member's text when doc is an object holding key as a string; fallback otherwise.
using kel::driver::json_member_string_or;
// Any number member as a double; fallback for absent or other members.
using kel::driver::json_member_double_or;
// A boolean member's value; fallback for absent or other members (null included).
using kel::driver::json_member_bool_or;

// The most memory one parsed document may take, by the estimate of BoundedJsonBuilder.
inline constexpr uint64_t kParsedJsonMaxBytes = 64ull * 1024 * 1024;

// The parsed text; a discarded value (neither object nor array) when it is not valid JSON or when
// its document would take more than max_bytes, which *too_large then says.
nlohmann::json parse_json_quietly(std::string_view text, bool* too_large = nullptr,
                                  uint64_t max_bytes = kParsedJsonMaxBytes);

// The member as unsigned 64-bit: integers of 0 or more as they are, floating-point numbers of 0 or
// more truncated (fallback beyond 2^64 - 1); fallback for negative, absent or other members.
uint64_t json_member_u64_or(const nlohmann::json& doc, std::string_view key, uint64_t fallback);
// The member as signed 64-bit: integers of either sign, floating-point numbers truncated toward zero;
// 0 for absent or other members and for floating-point values beyond the signed range.
int64_t json_member_i64_or(const nlohmann::json& doc, std::string_view key);

// The member when doc is an object holding key; nullptr otherwise.
const nlohmann::json* json_member(const nlohmann::json& doc, std::string_view key);

}  // namespace kel::cli
