#pragma once
#include <cstddef>
#include <string>

namespace kel::driver {

// The value of one header field of a request (name matched in any case, the request line never
// matches), spaces and tabs trimmed from both ends; empty when the field is absent.
std::string http_header_value(const std::string& request, const std::string& name);
// How many header fields of the request's head carry this name (matched in any case).
size_t http_header_count(const std::string& head, const std::string& name);

}  // namespace kel::driver
