#pragma once
// The key scanner of the small JSON-like settings files, and the string escaping their writer
// uses. A key is found by the first occurrence of its quoted text anywhere in the file, so key
// order does not matter and the first occurrence wins.
#include <initializer_list>
#include <string>
#include <string_view>

namespace kel::driver {

// The decimal number after the first quoted key and its colon (digits only, reading stops once
// the value exceeds 100000); 0 when the key, the colon or the digits are missing.
int scan_config_int(std::string_view text, std::string_view key);

// The string after the first quoted key and its colon, with the escapes \" \\ \n \t \r and
// \u00XX (XX below 80 hex) decoded; any other backslash stays a literal byte. Empty when the key
// or the colon is missing, the value is not a string, or its closing quote is missing.
std::string scan_config_string(std::string_view text, std::string_view key);

// The value as it is written between the quotes: '"' and '\' escaped, control bytes as \n, \t,
// \r or \u00XX. Where the written value would end in the quoted text of one of keys (which the
// scanner would take for that key), the key's first letter is written as \u00XX instead.
std::string escape_config_string(std::string_view value, std::initializer_list<std::string_view> keys);

}  // namespace kel::driver
