#pragma once
// Query strings of the panel API.
#include <cstddef>
#include <map>
#include <string>

namespace kel::driver {

// Decodes %XX escapes (either case) and "+" as space; a "%" not followed by two hexadecimal digits
// stays itself. Decoded bytes are never decoded again.
std::string url_decode(const char* text, size_t length);
// Splits at "&" into key=value pairs, both decoded; empty pieces and empty keys are skipped and a
// later value of a key replaces an earlier one.
std::map<std::string, std::string> parse_query(const char* text, size_t length);

}  // namespace kel::driver
