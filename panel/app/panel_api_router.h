#pragma once
// The panel server's one route table. Every path it answers is a row: the page's files, the status
// document, the diagnostics export, the configuration grant and the API under /api/panel/ with its
// card-flashing and module routes. A request is parsed once where it arrives (parse_panel_request),
// finds its row (find_panel_route), and is answered by answer_panel_request, which checks its
// origin once and its method, then runs the row's handler.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/app/mini_server_config.h"
#include "panel/sources/panel_error_json.h"
#include "panel/sources/panel_reply.h"
#include "panel/sources/panel_request.h"

namespace kel::driver {

class FreshDocument;

// What a route reads: the request, the server's hooks and its status document (null outside a
// running server).
struct RouteContext {
  const PanelRequest& request;
  const MiniServerConfig& config;
  FreshDocument* status = nullptr;
};

using RouteHandler = PanelReply (*)(const RouteContext&);

enum class RouteMethods {
  kAny,       // every method runs the handler
  kPostOnly,  // any other method is answered 405 in the row's wording
};

enum class RouteLane {
  kAtOnce,         // answers from files and the panel's own state
  kMayWaitOnPeer,  // may wait on a box, the mixer server, the driver, ssh or a command it runs
};

// Which requests wait for each other: a route runs one request at a time, and the card-flashing
// and module routes each run one request at a time among themselves.
enum class RouteSerial { kNone, kRoute, kFlash, kModules };

struct PanelRoute {
  const char* path;
  bool prefix = false;  // the row answers every path that begins with path; an exact row, then the
                        // longest prefix row, wins
  RouteMethods methods = RouteMethods::kAny;
  RouteHandler handler = nullptr;
  RouteLane lane = RouteLane::kAtOnce;
  RouteSerial serial = RouteSerial::kRoute;
  const ApiErrorStyle* wording = &kPanelApiErrors;  // how the route words its errors
};

// The server's rows.
std::span<const PanelRoute> panel_routes();
// The row of routes that answers path, or null when none does.
const PanelRoute* find_panel_route(std::string_view path, std::span<const PanelRoute> routes = panel_routes());
// The name of the lock a row's requests hold while they run, or null for a row that takes none.
const char* panel_route_lock(const PanelRoute& route);

// Answers a request by its row: 403 forbidden (worded as refusals says) for a path under /api/
// whose Host or Origin does not name this server at port, 405 method_not_allowed in the row's
// wording for a method the row does not take, else the handler's reply as it made it.
PanelReply answer_panel_request(const PanelRoute& route, const RouteContext& context, uint16_t port,
                                const ApiErrorStyle& refusals = kServerApiErrors);

// Answers a raw request whose path begins with /api/panel/ as the server's table does, its
// own-page refusal worded as the panel routes word their errors, and returns true; returns false
// and touches nothing for any other path or a request line that does not parse.
bool handle_panel_api(const std::string& request, uint16_t port, const MiniServerConfig& config, PanelReply& reply);
// The same with a configuration that holds only the port and the bundle hook.
bool handle_panel_api(const std::string& request, uint16_t port,
                      const std::function<std::pair<bool, std::string>(const std::vector<std::string>&)>& cli_bundle,
                      PanelReply& reply);

}  // namespace kel::driver
