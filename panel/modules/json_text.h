#pragma once
// The modules API's JSON as text: compact, and ill-formed UTF-8 from a box or a package replaced
// rather than thrown on.
#include <nlohmann/json.hpp>
#include <string>

namespace kel::driver::modules {

inline std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kel::driver::modules
