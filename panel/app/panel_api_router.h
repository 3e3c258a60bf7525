#pragma once
// The panel API: every request under /api/panel/ (but the configuration grant, which the server
// keeps) is routed here by exact path; read-only routes answer any method, action routes only POST.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "panel/app/mini_server_config.h"
#include "panel/app/panel_api_response.h"

namespace kel::driver {

// Answers a request whose path begins with /api/panel/ and returns true; returns false and touches
// nothing for any other path. request is the whole raw request, query the undecoded query text and
// port the server's bound port.
bool handle_panel_api(const std::string& request, const std::string& path, const std::string& query, uint16_t port,
                      const MiniServerConfig& config, PanelApiResponse& response);
// True for a path whose route may wait on a peer (a box, the mixer server, the driver, ssh or a
// command): the server answers those apart from the routes that answer at once.
bool panel_route_waits_on_peer(const std::string& path);
// The route a path runs (one text per route, the card-flashing and module routes each sharing
// one), or null for a path that names none; the server runs each route one request at a time.
const char* panel_route_key(const std::string& path);
// The same with a configuration that holds only the port and the bundle hook.
bool handle_panel_api(const std::string& request, const std::string& path, const std::string& query, uint16_t port,
                      const std::function<std::pair<bool, std::string>(const std::vector<std::string>&)>& cli_bundle,
                      PanelApiResponse& response);

}  // namespace kel::driver
