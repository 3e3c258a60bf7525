#pragma once
// The one error body of the panel API.
#include <string>

namespace kel::driver {

// {"ok":false,"error":"<code>","detail":"<detail escaped>"}; the code is written as given.
std::string panel_error_json(const char* code, const std::string& detail);

}  // namespace kel::driver
