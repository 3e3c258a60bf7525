#pragma once
// The request line's target, and the whole request parsed once for the server's routes.
#include <string>

#include "panel/sources/panel_request.h"

namespace kel::driver {

// The path and the undecoded query of a request's target.
struct RequestTarget {
  std::string path;
  std::string query;
};

// Splits the target (between the request line's first and second space) at its first "?"; false
// when a space is missing or the path is empty or does not begin with "/".
bool parse_request_target(const std::string& request, RequestTarget* target);
// Parses a complete request: the method before the first space, the target as parse_request_target
// splits it (the query decoded), the header fields between the request line and the first blank
// line, and everything after that line as the body. False, as parse_request_target says, when the
// target does not parse.
bool parse_panel_request(const std::string& text, PanelRequest* request);

}  // namespace kel::driver
