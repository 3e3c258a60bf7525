#pragma once
// The panel's JSON string escapers: every text the panel writes into a JSON document goes through
// one of these.
#include <cstddef>
#include <string>

namespace kel::driver {

// The text for use between JSON double quotes: quote, backslash, line feed, carriage return and tab
// as \" \\ \n \r \t, every other byte below 0x20 as \u00xx; other bytes (UTF-8 included) unchanged.
std::string escape_json(const std::string& text);
// The same escapes for a byte range.
std::string escape_json_with_controls(const char* data, size_t length);
// A JSON string literal: a double quote, the bytes escaped as above, a double quote.
std::string json_quote(const char* data, size_t length);
// A JSON string literal of the whole text.
std::string json_quote(const std::string& text);

}  // namespace kel::driver
