#pragma once
// Where the panel's measurement gets what it measures: the per-box telemetry and log requests,
// the host facts, the driver's telemetry page and the collections of the boxes' diagnostics and
// mixer replies; and the configuration that puts them together.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "observation/box_ref.h"
#include "observation/measurement_config.h"
#include "observation/peer_request.h"
#include "platform/system_info.h"

namespace kel::driver::measure {

// GET /api/v1/telemetry of the box (1500 ms, 64 KiB): the body of a 200 reply, else nothing.
std::optional<std::string> fetch_box_telemetry(const std::string& ip, const PeerRequestFn& request = {});
// GET /api/v1/logs of the box (4000 ms, 4 MiB): the body of a 200 reply, else nothing.
std::optional<std::string> fetch_box_logs(const std::string& ip, const PeerRequestFn& request = {});

// {"os":...,"cpu_threads":N[,"load_avg_1m":X.XX]} on one line, from the given facts; the load
// average only when the system gives one.
std::string host_info_json(const platform::SystemInfo& info, bool has_load_average);
// The same for this host.
std::string host_info_json();

// The driver telemetry snapshot document of the telemetry page alone.
std::string driver_shm_snapshot();

// {"<ip>":<body>,...} of one GET of path on every box (time-out, reply cap) that answered 200 with
// a non-empty body, in the boxes' order; a body that is not strict JSON goes in as a JSON string.
std::string stagebox_endpoint_collection(const std::vector<BoxRef>& boxes, std::string_view path, int32_t timeout_ms,
                                         size_t max_reply, const PeerRequestFn& request = {});
// The collection of /api/v1/diag (1500 ms, 128 KiB).
std::string stagebox_diag_snapshot(const std::vector<BoxRef>& boxes, const PeerRequestFn& request = {});
// The collection of /api/v1/mixer (1500 ms, 64 KiB).
std::string stagebox_mixer_snapshot(const std::vector<BoxRef>& boxes, const PeerRequestFn& request = {});

// What the panel's configuration is made of besides the built-in sources.
struct PanelMeasurementHooks {
  BoxListFn box_list;                       // the discovered boxes
  std::function<std::string()> panel_state;  // the panel state document
  PeerRequestFn request;                    // empty: the panel's HTTP client
  std::string driver_log_path;
  std::string report_dir;
  uint16_t mixer_port = 0;                  // 0: the port from the environment
};

// The panel's measurement configuration: the box requests, host facts and the five snapshot
// sources "driver_shm", "mixer_server", "stagebox_diag", "stagebox_mixer", "clock_anchors".
MeasurementConfig make_panel_measurement_config(const PanelMeasurementHooks& hooks);

}  // namespace kel::driver::measure
