#pragma once
// The one JSON string escaper: every text written between JSON double quotes goes through it. Its
// variants differ only in which control bytes take a two-character escape.
#include <cstddef>
#include <string>
#include <string_view>

namespace kel::driver {

// Which control bytes below 0x20 are written as a two-character escape; the others are written as
// \u00xx (lower-case hexadecimal).
enum class JsonControlEscapes {
  kAll,         // \b \t \n \f \r
  kLineAndTab,  // \t \n \r
  kLineFeed,    // \n
};

// Appends text escaped for use inside JSON double quotes: quote and backslash as \" and \\, control
// bytes as controls says; every other byte, 0x80 and above included, copied unchanged.
void append_json_escaped(std::string& out, std::string_view text,
                         JsonControlEscapes controls = JsonControlEscapes::kAll);

// The text escaped as append_json_escaped does.
std::string json_escape(std::string_view text, JsonControlEscapes controls = JsonControlEscapes::kAll);

// The panel's and the tool's JSON texts, control bytes escaped as kLineAndTab: the text escaped;
std::string escape_json(const std::string& text);
// the bytes of a range escaped (none for a null data);
std::string escape_json_with_controls(const char* data, size_t length);
// a JSON string literal: a double quote, the bytes escaped, a double quote;
std::string json_quote(const char* data, size_t length);
// a JSON string literal of the whole text.
std::string json_quote(const std::string& text);

// The JSON literal of a truth value.
inline const char* json_bool(bool value) { return value ? "true" : "false"; }

}  // namespace kel::driver
