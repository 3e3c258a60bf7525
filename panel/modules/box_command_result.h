#pragma once
// What one box command over ssh gave: the JSON object the box answered, or why there is none.
#include <string>

#include <nlohmann/json.hpp>

namespace kel::driver::modules {

inline constexpr char kBoxUnreachable[] = "unreachable";
inline constexpr char kBoxUnsupported[] = "unsupported";

struct BoxCommandResult {
  bool ok = false;        // a JSON object was found in the output
  nlohmann::json reply;   // that object; null when ok is false
  std::string state;      // empty when ok; else "unreachable" or "unsupported"
  std::string detail;     // empty when ok; else the set-up error, the output's tail or "код " and the status
};

}  // namespace kel::driver::modules
