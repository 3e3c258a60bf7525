#pragma once
#include <string>

namespace kel::driver {

// The path and the undecoded query of a request's target.
struct RequestTarget {
  std::string path;
  std::string query;
};

// Splits the target (between the request line's first and second space) at its first "?"; false
// when a space is missing or the path is empty or does not begin with "/".
bool parse_request_target(const std::string& request, RequestTarget* target);

}  // namespace kel::driver
