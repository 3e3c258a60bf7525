#include "panel/app/panel_api_router.h"

#include <cstring>
#include <map>

#include "panel/app/box_control_routes.h"
#include "panel/app/box_reboot_route.h"
#include "panel/app/box_registry.h"
#include "panel/app/measurement_routes.h"
#include "panel/app/own_page_check.h"
#include "panel/app/panel_query.h"
#include "panel/app/panel_state_document.h"
#include "panel/app/permissions_report.h"
#include "panel/app/report_route.h"
#include "panel/app/selftest_routes.h"
#include "panel/app/settings_routes.h"
#include "observation/measurement_report.h"
#include "panel/flash/flash_api.h"
#include "panel/modules/modules_api.h"
#include "panel/sources/panel_error_json.h"

namespace kel::driver {
namespace {

constexpr char kPanelPrefix[] = "/api/panel/";
constexpr char kFlashPrefix[] = "/api/panel/flash/";
constexpr char kModulesPrefix[] = "/api/panel/modules/";

// What a route reads of the request.
struct RouteContext {
  const std::string& request;
  const std::string& path;
  const std::map<std::string, std::string>& query;
  const MiniServerConfig& config;
};

enum class RouteKind {
  kReadOnly,      // any method; the body is the route's document
  kAction,        // runs only for POST, else 405
  kPostInPlace,   // runs only for POST, else 405; the route sets the status too
};

using RouteHandler = PanelApiResponse (*)(const RouteContext&);

PanelApiResponse route_state(const RouteContext&) { return {200, panel_state_json()}; }
PanelApiResponse route_set_mode(const RouteContext& c) { return {200, panel_set_mode(c.query)}; }
PanelApiResponse route_set_rate(const RouteContext& c) { return {200, panel_set_rate(c.query, c.config)}; }
PanelApiResponse route_reset_depth(const RouteContext& c) { return {200, panel_reset_depth(c.query)}; }
PanelApiResponse route_permissions(const RouteContext& c) {
  return {200, panel_permissions_json(c.config.run_command, c.config.check_registration, c.query)};
}
PanelApiResponse route_fix_firewall(const RouteContext& c) { return {200, panel_fix_firewall(c.config.fix_firewall)}; }
PanelApiResponse route_first_run_done(const RouteContext&) { return {200, panel_first_run_done()}; }
PanelApiResponse route_set_interface(const RouteContext& c) { return {200, panel_set_interface(c.query)}; }
PanelApiResponse route_set_box(const RouteContext& c) { return {200, panel_set_box(c.query)}; }
PanelApiResponse route_reboot_box(const RouteContext& c) { return panel_reboot_box(c.query, c.config); }
PanelApiResponse route_measure_status(const RouteContext& context) {
  return {200, measure_status_json(*panel_measurement_runner(context.config))};
}
PanelApiResponse route_measure_start(const RouteContext& context) {
  return {200, panel_measure_start(context.query, *panel_measurement_runner(context.config))};
}
PanelApiResponse route_measure_stop(const RouteContext& context) {
  return {200, panel_measure_stop(*panel_measurement_runner(context.config))};
}
PanelApiResponse route_selftest_status(const RouteContext& context) {
  return {200, selftest_status_json(*panel_selftest_runner(context.config))};
}
PanelApiResponse route_selftest_start(const RouteContext& context) {
  return panel_selftest_start(*panel_selftest_runner(context.config));
}
PanelApiResponse route_selftest_stop(const RouteContext& context) {
  return {200, panel_selftest_stop(*panel_selftest_runner(context.config))};
}

PanelApiResponse route_report(const RouteContext& context) {
  ReportSources sources;
  sources.box_ips = panel_box_ips;
  sources.measurement_reports = measure::list_measurement_reports;
  sources.panel_state = [] { return panel_state_json(); };
  return {200, panel_report(context.config, sources)};
}

enum class Waits {
  kOnNothing,  // answers from files and the panel's own state
  kOnPeer,     // may wait on a box, the mixer server, the driver or a command it runs
};

struct PanelRoute {
  const char* path;
  RouteKind kind;
  RouteHandler handler;
  Waits waits;
};

constexpr PanelRoute kPanelRoutes[] = {
    {"/api/panel/state", RouteKind::kReadOnly, route_state, Waits::kOnPeer},
    {"/api/panel/permissions", RouteKind::kReadOnly, route_permissions, Waits::kOnPeer},
    {"/api/panel/fix_firewall", RouteKind::kAction, route_fix_firewall, Waits::kOnPeer},
    {"/api/panel/first_run_done", RouteKind::kAction, route_first_run_done, Waits::kOnNothing},
    {"/api/panel/set_interface", RouteKind::kAction, route_set_interface, Waits::kOnNothing},
    {"/api/panel/set_box", RouteKind::kAction, route_set_box, Waits::kOnNothing},
    {"/api/panel/set_mode", RouteKind::kAction, route_set_mode, Waits::kOnPeer},
    {"/api/panel/set_rate", RouteKind::kAction, route_set_rate, Waits::kOnPeer},
    {"/api/panel/reset_depth", RouteKind::kAction, route_reset_depth, Waits::kOnPeer},
    {"/api/panel/reboot_box", RouteKind::kPostInPlace, route_reboot_box, Waits::kOnPeer},
    {"/api/panel/report", RouteKind::kAction, route_report, Waits::kOnPeer},
    {"/api/panel/measure_status", RouteKind::kReadOnly, route_measure_status, Waits::kOnNothing},
    {"/api/panel/measure_start", RouteKind::kAction, route_measure_start, Waits::kOnPeer},
    {"/api/panel/measure_stop", RouteKind::kAction, route_measure_stop, Waits::kOnPeer},
    {"/api/panel/selftest_status", RouteKind::kReadOnly, route_selftest_status, Waits::kOnNothing},
    {"/api/panel/selftest_start", RouteKind::kPostInPlace, route_selftest_start, Waits::kOnPeer},
    {"/api/panel/selftest_stop", RouteKind::kAction, route_selftest_stop, Waits::kOnNothing},
};

}  // namespace

const char* panel_route_key(const std::string& path) {
  for (const PanelRoute& route : kPanelRoutes)
    if (path == route.path) return route.path;
  if (path.starts_with(kFlashPrefix)) return kFlashPrefix;
  if (path.starts_with(kModulesPrefix)) return kModulesPrefix;
  return nullptr;
}

bool panel_route_waits_on_peer(const std::string& path) {
  for (const PanelRoute& route : kPanelRoutes)
    if (path == route.path) return route.waits == Waits::kOnPeer;
  // Card flashing and module management reach boxes over ssh and the mixer server.
  return path.starts_with(kFlashPrefix) || path.starts_with(kModulesPrefix);
}

bool handle_panel_api(const std::string& request, const std::string& path, const std::string& query, uint16_t port,
                      const MiniServerConfig& config, PanelApiResponse& response) {
  if (!path.starts_with(kPanelPrefix)) return false;
  if (!panel_request_is_own(request, port)) {
    response.status = 403;
    response.body = panel_error_json("forbidden", "");
    return true;
  }
  const std::map<std::string, std::string> params = parse_query(query.data(), query.size());
  const bool is_post = request.compare(0, 5, "POST ") == 0;
  response.status = 200;
  const RouteContext context{request, path, params, config};

  for (const PanelRoute& route : kPanelRoutes) {
    if (path != route.path) continue;
    if (route.kind != RouteKind::kReadOnly && !is_post) {
      response.status = 405;
      response.body = panel_error_json("method_not_allowed", "");
      return true;
    }
    PanelApiResponse answer = route.handler(context);
    if (route.kind == RouteKind::kPostInPlace) response.status = answer.status;
    response.body = std::move(answer.body);
    return true;
  }

  if (path.starts_with(kFlashPrefix)) {
    flash::ApiReply reply{200, {}};
    flash::handle_flash_api(is_post, path, params, reply);
    response.status = static_cast<uint32_t>(reply.status);
    response.body = std::move(reply.body);
    return true;
  }
  if (path.starts_with(kModulesPrefix)) {
    const size_t blank = request.find("\r\n\r\n");
    const std::string body = blank == std::string::npos ? std::string() : request.substr(blank + 4);
    modules::ApiReply reply{200, {}};
    modules::handle_modules_api(is_post, path, params, reply, body);
    response.status = static_cast<uint32_t>(reply.status);
    response.body = std::move(reply.body);
    return true;
  }
  response.status = 404;
  response.body = panel_error_json("not_found", path);
  return true;
}

bool handle_panel_api(const std::string& request, const std::string& path, const std::string& query, uint16_t port,
                      const std::function<std::pair<bool, std::string>(const std::vector<std::string>&)>& cli_bundle,
                      PanelApiResponse& response) {
  MiniServerConfig config;
  config.port = port;
  config.cli_bundle = cli_bundle;
  return handle_panel_api(request, path, query, port, config, response);
}

}  // namespace kel::driver
