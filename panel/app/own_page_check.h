#pragma once
// Whether a request comes from the panel's own page: its Host and Origin must name this loopback
// server.
#include <cstdint>
#include <string>

#include "panel/sources/panel_request.h"

namespace kel::driver {

// True when host (with an optional ":port") is localhost or 127.0.0.1 and its port, when given, is
// exactly port; a missing port passes only when port_required is false.
bool host_is_own(const std::string& host, uint16_t port, bool port_required);
// True when the request's Host (when present) and Origin (when present, http only, port required)
// both name this server.
bool panel_request_is_own(const std::string& request, uint16_t port);
// The same for a parsed request.
bool panel_request_is_own(const PanelRequest& request, uint16_t port);

}  // namespace kel::driver
