/*
 * Maps a request path to a row of one constant table and runs that row's handler.
 * find_panel_route() picks the row, panel_route_lock() names the lock its caller should hold, and
 * answer_panel_request() applies the origin and method checks before the handler runs. The server
 * makes these calls separately, so it can choose a lane and take the lock in between.
 * handle_panel_api() does the lookup and the answer in one call, without lane or lock. Handlers
 * get what they need through RouteContext and return a PanelReply.
 */
#include "panel/app/panel_api_router.h"

#include <optional>
#include <thread>

#include "observation/measurement_report.h"
#include "panel/app/box_control_routes.h"
#include "panel/app/box_reboot_route.h"
#include "panel/app/box_registry.h"
#include "panel/app/fresh_document.h"
#include "panel/app/grant_config_worker.h"
#include "panel/app/http_response.h"
#include "panel/app/measurement_routes.h"
#include "panel/app/own_page_check.h"
#include "panel/app/panel_state_document.h"
#include "panel/app/permissions_report.h"
#include "panel/app/report_route.h"
#include "panel/app/request_target.h"
#include "panel/app/selftest_routes.h"
#include "panel/app/settings_routes.h"
#include "panel/app/static_file.h"
#include "panel/flash/flash_api.h"
#include "panel/modules/modules_api.h"

namespace kel::driver {
namespace {

constexpr char kApiPrefix[] = "/api/";
// The prefixes nest, and the longest match wins, so the flash and module prefixes take their paths
// away from this one.
constexpr char kPanelPrefix[] = "/api/panel/";
constexpr char kFlashPrefix[] = "/api/panel/flash/";
constexpr char kModulesPrefix[] = "/api/panel/modules/";

constexpr RouteMethods kAny = RouteMethods::kAny;
constexpr RouteMethods kPost = RouteMethods::kPostOnly;
constexpr RouteLane kPeer = RouteLane::kMayWaitOnPeer;

// Sets the body alone; status and content type stay at PanelReply's defaults.
PanelReply json_reply(std::string body) { return {.body = std::move(body)}; }

// A handler of the card-flashing and module routes, which read the request alone.
template <PanelReply (*Handler)(const PanelRequest&)>
PanelReply request_only(const RouteContext& c) {
  // Handler is a template argument, so each wrapper is a plain function of the type the table
  // needs, with nothing to capture.
  return Handler(c.request);
}

// All flash rows share one lock, so a status request waits for a write request still being
// answered. They run on the peer lane, where such a wait does not use up the threads of the other
// routes.
constexpr PanelRoute flash_row(const char* path, RouteMethods methods, RouteHandler handler, bool prefix = false) {
  return {.path = path, .prefix = prefix, .methods = methods, .handler = handler, .lane = kPeer,
          .serial = RouteSerial::kFlash, .wording = &kFlashApiErrors};
}

// The same arrangement with a lock of its own, so a module request and a flash request can run
// side by side.
constexpr PanelRoute modules_row(const char* path, RouteMethods methods, RouteHandler handler, bool prefix = false) {
  return {.path = path, .prefix = prefix, .methods = methods, .handler = handler, .lane = kPeer,
          .serial = RouteSerial::kModules, .wording = &kModulesApiErrors};
}

PanelReply route_status_document(const RouteContext& c) {
  // A context without a status document and a document that yields nothing both end in a 500.
  const std::optional<std::string> document = c.status ? c.status->get() : std::nullopt;
  if (!document) return plain_text_reply(500);
  return json_reply(*document);
}

PanelReply route_export_diagnostics(const RouteContext& c) {
  // The second value is the path on success and the error text on failure.
  const std::pair<bool, std::string> result = c.config.export_diagnostics
                                                  ? c.config.export_diagnostics()
                                                  : std::pair<bool, std::string>{false, "no export runner"};
  // A failed export is still sent with HTTP status 200; the page has to read the failure from the
  // body.
  if (!result.first) return panel_error_reply(200, result.second, "", kServerApiErrors);
  // Escaped so that a quote or backslash in the path does not break the JSON string.
  return json_reply("{\"ok\":true,\"path\":\"" + escape_json(result.second) + "\"}");
}

// The grant waits for an administrator: it answers on a thread of its own, which the server hands
// the connection.
PanelReply route_grant_config(const RouteContext& c) {
  // The hook is checked before the method, so without one even a GET gets 404. That is why the
  // table row does not demand POST itself: the 405 would then come first.
  if (!c.config.grant_config) return panel_error_reply(404, "not_found", "", kServerApiErrors);
  if (!c.request.is_post()) return panel_error_reply(405, "method_not_allowed", "", kServerApiErrors);
  PanelReply reply;
  // The hook and the request text are copied, because this function runs on another thread after
  // the context is gone.
  reply.takes_connection = [hook = c.config.grant_config, request = c.request.text](int connection) {
    grant_config_worker(hook, static_cast<uint64_t>(connection), request);
  };
  return reply;
}

// Also reached by paths under /api/ that have no row and lie outside /api/panel/, since "/" is
// then the longest match.
PanelReply route_page_file(const RouteContext& c) { return serve_static_file(c.config.ui_root, c.request.path); }

PanelReply route_report(const RouteContext& c) {
  ReportSources sources;
  sources.box_ips = panel_box_ips;
  sources.measurement_reports = measure::list_measurement_reports;
  sources.panel_state = [] { return panel_state_json(); };
  return json_reply(panel_report(c.config, sources));
}

// The order of rows does not matter: an exact path beats any prefix, and among prefixes the
// longest wins. For /api/panel/flash/xyz the prefixes "/" (1 character), /api/panel/ (11) and
// /api/panel/flash/ (17) all match, and the flash row answers. A new exact row therefore needs no
// special place, but its path must be unique.
constexpr PanelRoute kPanelRoutes[] = {
    // The server's own routes and the page.
    {.path = "/api/status", .handler = route_status_document, .serial = RouteSerial::kNone, .wording = &kServerApiErrors},
    {.path = "/api/export_diagnostics", .methods = kPost, .handler = route_export_diagnostics, .lane = kPeer,
     .wording = &kServerApiErrors},
    {.path = "/api/panel/grant_config", .handler = route_grant_config, .serial = RouteSerial::kNone,
     .wording = &kServerApiErrors},
    {.path = "/", .prefix = true, .handler = route_page_file, .serial = RouteSerial::kNone, .wording = &kServerApiErrors},

    // The panel API.
    {.path = "/api/panel/state", .handler = [](const RouteContext&) { return json_reply(panel_state_json()); },
     .lane = kPeer},
    {.path = "/api/panel/permissions",
     .handler = [](const RouteContext& c) {
       // The permissions report gets just the two hooks it needs and the query, not the whole
       // configuration.
       return json_reply(panel_permissions_json(c.config.run_command, c.config.check_registration, c.request.query));
     },
     .lane = kPeer},
    {.path = "/api/panel/fix_firewall", .methods = kPost,
     .handler = [](const RouteContext& c) { return json_reply(panel_fix_firewall(c.config.fix_firewall)); },
     .lane = kPeer},
    {.path = "/api/panel/first_run_done", .methods = kPost,
     .handler = [](const RouteContext&) { return json_reply(panel_first_run_done()); }},
    {.path = "/api/panel/set_interface", .methods = kPost,
     .handler = [](const RouteContext& c) { return json_reply(panel_set_interface(c.request.query)); }},
    {.path = "/api/panel/set_box", .methods = kPost,
     .handler = [](const RouteContext& c) { return json_reply(panel_set_box(c.request.query)); }},
    {.path = "/api/panel/set_mode", .methods = kPost,
     .handler = [](const RouteContext& c) { return json_reply(panel_set_mode(c.request.query)); }, .lane = kPeer},
    {.path = "/api/panel/set_rate", .methods = kPost,
     .handler = [](const RouteContext& c) { return json_reply(panel_set_rate(c.request.query, c.config)); },
     .lane = kPeer},
    {.path = "/api/panel/reset_depth", .methods = kPost,
     .handler = [](const RouteContext& c) { return json_reply(panel_reset_depth(c.request.query)); }, .lane = kPeer},
    {.path = "/api/panel/reboot_box", .methods = kPost,
     .handler = [](const RouteContext& c) { return panel_reboot_box(c.request.query, c.config); }, .lane = kPeer},
    {.path = "/api/panel/report", .methods = kPost, .handler = route_report, .lane = kPeer},
    {.path = "/api/panel/measure_status",
     .handler = [](const RouteContext& c) {
       // The dereference here and in the start and stop rows relies on panel_measurement_runner()
       // not returning null.
       return json_reply(measure_status_json(*panel_measurement_runner(c.config)));
     }},
    {.path = "/api/panel/measure_start", .methods = kPost,
     .handler = [](const RouteContext& c) {
       return json_reply(panel_measure_start(c.request.query, *panel_measurement_runner(c.config)));
     },
     .lane = kPeer},
    {.path = "/api/panel/measure_stop", .methods = kPost,
     .handler = [](const RouteContext& c) { return json_reply(panel_measure_stop(*panel_measurement_runner(c.config))); },
     .lane = kPeer},
    {.path = "/api/panel/selftest_status",
     .handler = [](const RouteContext& c) {
       // The self-test rows rely in the same way on panel_selftest_runner() giving a runner.
       return json_reply(selftest_status_json(*panel_selftest_runner(c.config)));
     }},
    {.path = "/api/panel/selftest_start", .methods = kPost,
     .handler = [](const RouteContext& c) { return panel_selftest_start(*panel_selftest_runner(c.config)); },
     .lane = kPeer},
    {.path = "/api/panel/selftest_stop", .methods = kPost,
     .handler = [](const RouteContext& c) { return json_reply(panel_selftest_stop(*panel_selftest_runner(c.config))); }},
    {.path = kPanelPrefix, .prefix = true,
     .handler = [](const RouteContext& c) { return panel_error_reply(404, "not_found", c.request.path); },
     .serial = RouteSerial::kNone},

    // Card flashing.
    flash_row("/api/panel/flash/status", kAny, request_only<flash::status_route>),
    flash_row("/api/panel/flash/targets", kAny, request_only<flash::targets_route>),
    flash_row("/api/panel/flash/pick", kPost, request_only<flash::pick_route>),
    flash_row("/api/panel/flash/use", kPost, request_only<flash::use_route>),
    flash_row("/api/panel/flash/write", kPost, request_only<flash::write_route>),
    flash_row("/api/panel/flash/reboot", kPost, request_only<flash::reboot_route>),
    flash_row(kFlashPrefix, kPost, request_only<flash::not_found_route>, true),

    // Modules.
    modules_row("/api/panel/modules/status", kAny, request_only<modules::status_route>),
    modules_row("/api/panel/modules/volumes", kAny, request_only<modules::volumes_route>),
    modules_row("/api/panel/modules/config", kAny, request_only<modules::config_route>),
    modules_row("/api/panel/modules/pick", kPost, request_only<modules::pick_route>),
    modules_row("/api/panel/modules/scan", kPost, request_only<modules::scan_route>),
    modules_row("/api/panel/modules/refresh", kPost, request_only<modules::refresh_route>),
    modules_row("/api/panel/modules/install", kPost, request_only<modules::install_route>),
    modules_row("/api/panel/modules/rollback", kPost, request_only<modules::rollback_route>),
    modules_row("/api/panel/modules/remove", kPost, request_only<modules::remove_route>),
    modules_row("/api/panel/modules/enable", kPost, request_only<modules::enable_route>),
    modules_row("/api/panel/modules/disable", kPost, request_only<modules::disable_route>),
    modules_row(kModulesPrefix, kAny, request_only<modules::not_found_route>, true),
};

}  // namespace

// The rows are constants that live as long as the program, so a job may keep a pointer to one
// after the lookup.
std::span<const PanelRoute> panel_routes() { return kPanelRoutes; }

// Exact rows return as soon as they match, while prefix rows compete by length until the end of
// the table. Of two equally long prefixes the earlier stays.
const PanelRoute* find_panel_route(std::string_view path, std::span<const PanelRoute> routes) {
  const PanelRoute* best = nullptr;
  size_t best_length = 0;
  for (const PanelRoute& route : routes) {
    const std::string_view row = route.path;
    if (!route.prefix) {
      // The whole path has to match: /api/status/ with a trailing slash is not this row and falls
      // to a prefix.
      if (path == row) return &route;
    } else if (path.starts_with(row) && (best == nullptr || row.size() > best_length)) {
      best = &route;
      best_length = row.size();
    }
  }
  // Null only when no prefix fits either; with the panel's own table that means a path without a
  // leading slash.
  return best;
}

// The result is used as an identity, not as text: callers must get the same pointer for the same
// lock. A kRoute row gives its own path, so it waits only for itself, while all rows of a group
// give the one array of their prefix.
const char* panel_route_lock(const PanelRoute& route) {
  switch (route.serial) {
    case RouteSerial::kNone:
      return nullptr;
    case RouteSerial::kRoute:
      return route.path;
    case RouteSerial::kFlash:
      return kFlashPrefix;
    case RouteSerial::kModules:
      return kModulesPrefix;
  }
  // Reached only by a value outside the enumeration, which then takes no lock.
  return nullptr;
}

// The checks run in a fixed order, so a foreign page that sends a GET to a POST route learns 403,
// not 405. The 403 is worded in the caller's style and the 405 in the route's own.
PanelReply answer_panel_request(const PanelRoute& route, const RouteContext& context, uint16_t port,
                                const ApiErrorStyle& refusals) {
  const PanelRequest& request = context.request;
  // Page files lie outside /api/ and go straight on to the method check.
  if (request.path.starts_with(kApiPrefix) && !panel_request_is_own(request, port))
    return panel_error_reply(403, "forbidden", "", refusals);
  if (route.methods == RouteMethods::kPostOnly && !request.is_post())
    return panel_error_reply(405, "method_not_allowed", "", *route.wording);
  return route.handler(context);
}

// False means the text is not a panel API request and reply is untouched; true means reply is
// filled, possibly with an error. The handler runs on the calling thread, and the caller must
// still run takes_connection if the reply carries it.
bool handle_panel_api(const std::string& text, uint16_t port, const MiniServerConfig& config, PanelReply& reply) {
  PanelRequest request;
  if (!parse_panel_request(text, &request) || !request.path.starts_with(kPanelPrefix)) return false;
  const PanelRoute* route = find_panel_route(request.path);
  if (route == nullptr) return false;
  // No status document is passed; its route lies outside /api/panel/ and cannot be chosen here.
  reply = answer_panel_request(*route, RouteContext{request, config}, port, kPanelApiErrors);
  return true;
}

bool handle_panel_api(const std::string& request, uint16_t port,
                      const std::function<std::pair<bool, std::string>(const std::vector<std::string>&)>& cli_bundle,
                      PanelReply& reply) {
  // Every other hook stays empty, so a grant_config request, for example, is answered with 404.
  MiniServerConfig config;
  config.port = port;
  config.cli_bundle = cli_bundle;
  return handle_panel_api(request, port, config, reply);
}

}  // namespace kel::driver
