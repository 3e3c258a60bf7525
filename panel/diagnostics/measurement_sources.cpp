/*
 * Supplies the data a measurement collects and binds it into a configuration of callbacks. Box
 * requests go through box_get_body, which reduces every outcome to a body or nothing; the
 * collection functions join such bodies into one JSON object keyed by address.
 * make_panel_measurement_config wraps these functions in lambdas that the measurement calls later
 * from its worker thread, so whatever the hooks supply must be callable there.
 */
#include "panel/diagnostics/measurement_sources.h"

#include <cstdio>
#include <cstdlib>

#include "common/telemetry/telemetry_shm_path.h"
#include "observation/clock_anchor.h"
#include "observation/json_readers.h"
#include "observation/measurement_report.h"
#include "panel/diagnostics/mixer_server_snapshot.h"
#include "observation/driver_telemetry_document.h"
#include "common/text/json_escape.h"
#include "observation/stagebox_service.h"

namespace kel::driver::measure {
namespace {

// An empty request falls back to the default one. No reply and a status other than 200 look the
// same to the caller.
std::optional<std::string> box_get_body(const std::string& ip, std::string_view path, int32_t timeout_ms,
                                        size_t max_reply, const PeerRequestFn& request) {
  const PeerRequestFn& get = request ? request : default_peer_request();
  std::optional<HttpReply> reply = get("GET", ip, kStageboxHttpPort, path, timeout_ms, max_reply);
  if (!reply || reply->status != 200) return std::nullopt;
  return std::move(reply->body);
}

}  // namespace

std::optional<std::string> fetch_box_telemetry(const std::string& ip, const PeerRequestFn& request) {
  return box_get_body(ip, kStageboxTelemetryPath, 1500, 65536, request);
}

std::optional<std::string> fetch_box_logs(const std::string& ip, const PeerRequestFn& request) {
  return box_get_body(ip, kStageboxLogsPath, 4000, 4194304, request);
}

std::string host_info_json(const platform::SystemInfo& info, bool has_load_average) {
  std::string out = "{\"os\":" + json_quote(std::string(platform::os_platform_name())) +
                    ",\"cpu_threads\":" + std::to_string(info.cpu_threads);
  if (has_load_average) {
    char load[64];
    std::snprintf(load, sizeof load, "%.2f", info.load_average_1m);
    out += ",\"load_avg_1m\":";
    out += load;
  }
  return out + "}";
}

std::string host_info_json() {
  double load[1] = {0};
  // getloadavg returns the number of averages it stored, so anything but 1 means there is none;
  // the 0 left in load is then not printed.
  const bool has_load = ::getloadavg(load, 1) == 1;
  platform::SystemInfo info = platform::read_system_info();
  info.load_average_1m = load[0];
  return host_info_json(info, has_load);
}

std::string driver_shm_snapshot() { return driver_telemetry_snapshot_json("", telemetry_shm_path()); }

// Boxes are asked one after another, so their waits add up: three that run into a 1500 ms time-out
// cost about 4.5 s.
std::string stagebox_endpoint_collection(const std::vector<BoxRef>& boxes, std::string_view path, int32_t timeout_ms,
                                         size_t max_reply, const PeerRequestFn& request) {
  std::string out = "{";
  bool first = true;
  for (const BoxRef& box : boxes) {
    const std::optional<std::string> body = box_get_body(box.ip, path, timeout_ms, max_reply, request);
    // Skipped before first changes, so a silent first box leaves no stray comma: if only the
    // second answers, the object holds just that entry.
    if (!body || body->empty()) continue;
    out += first ? "\"" : ",\"";
    first = false;
    // Quoting a body that is not strict JSON keeps the whole collection parseable.
    out += escape_json(box.ip) + "\":" + (is_strict_json(*body) ? *body : json_quote(*body));
  }
  return out + "}";
}

std::string stagebox_diag_snapshot(const std::vector<BoxRef>& boxes, const PeerRequestFn& request) {
  return stagebox_endpoint_collection(boxes, kStageboxDiagPath, 1500, 131072, request);
}

std::string stagebox_mixer_snapshot(const std::vector<BoxRef>& boxes, const PeerRequestFn& request) {
  return stagebox_endpoint_collection(boxes, kStageboxMixerPath, 1500, 65536, request);
}

// The lambdas capture copies, so hooks need not outlive this call, though anything its functions
// refer to must.
MeasurementConfig make_panel_measurement_config(const PanelMeasurementHooks& hooks) {
  MeasurementConfig c;
  const BoxListFn boxes = hooks.box_list ? hooks.box_list : BoxListFn([] { return std::vector<BoxRef>{}; });
  const PeerRequestFn request = hooks.request ? hooks.request : default_peer_request();
  c.box_list = hooks.box_list;
  c.fetch_telemetry = [request](const std::string& ip) { return fetch_box_telemetry(ip, request); };
  c.fetch_logs = [request](const std::string& ip) { return fetch_box_logs(ip, request); };
  c.driver_log_path = hooks.driver_log_path;
  c.report_dir = hooks.report_dir.empty() ? measurements_dir() : hooks.report_dir;
  c.panel_state = hooks.panel_state;
  c.host_info = [] { return host_info_json(); };
  const uint16_t mixer_port = hooks.mixer_port;
  // Measurement::run fetches these in this order and compares the names to choose which sources
  // get a baseline, so renaming one can lose its counter deltas. boxes() is called at each fetch
  // and may differ from the list sampled during the run.
  c.snapshot_sources = {
      {"driver_shm", [] { return driver_shm_snapshot(); }},
      {"mixer_server", [request, mixer_port] { return mixer_server_snapshot({mixer_port, request, {}, {}}); }},
      {"stagebox_diag", [boxes, request] { return stagebox_diag_snapshot(boxes(), request); }},
      {"stagebox_mixer", [boxes, request] { return stagebox_mixer_snapshot(boxes(), request); }},
      {"clock_anchors", [boxes, request, mixer_port] { return clock_anchors_snapshot({boxes(), mixer_port, request, {}}); }},
  };
  return c;
}

}  // namespace kel::driver::measure
