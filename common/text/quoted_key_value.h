#pragma once
// Finding a key's value in flat JSON-like text without parsing it: the first occurrence of the
// quoted key anywhere in the text counts.
#include <cstddef>
#include <string_view>

namespace kel::text {

// The white space of JSON: space, tab, line feed and carriage return.
inline constexpr std::string_view kJsonBlanks = " \t\n\r";

// Where the value of the first quoted key begins: past the first ':' after it and the blanks that
// follow; npos when the key, its colon or a value is missing.
size_t quoted_key_value_start(std::string_view text, std::string_view key, std::string_view blanks = kJsonBlanks);

}  // namespace kel::text
