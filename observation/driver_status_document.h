#pragma once
// The driver status document of /api/status: one JSON line with the host, the driver and the
// selected stagebox, built afresh from live sources with a fallback for every value.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/driver_config.h"
#include "common/discovery/beacon_peer.h"
#include "common/telemetry/telemetry_snapshot.h"
#include "observation/coreaudio_device_query.h"
#include "platform/net/interface_source.h"
#include "platform/system_info.h"

namespace kel::driver {

// Where the document's values come from; default_driver_status_sources() fills every member with
// the system's own, and tests replace the ones they fake.
struct DriverStatusSources {
  std::function<DriverConfig()> load_config;
  std::function<std::string()> config_path;
  std::function<std::string()> find_log;
  std::function<std::string(const std::string& log_path)> active_client;
  std::function<uint32_t(const std::string& log_path)> io_frames;
  std::function<platform::SystemInfo()> system_info;
  std::function<std::vector<platform::net::InterfaceAddressRecord>()> interfaces;
  // The MTU of the named interface; 0 when it cannot be read.
  std::function<uint32_t(const std::string& name)> interface_mtu;
  // The driver IPC port's telemetry reply; empty when the driver does not answer.
  std::function<std::string()> driver_ipc;
  // One consistent copy of the telemetry page; false when it cannot be read.
  std::function<bool(TelemetrySnapshot& snapshot)> read_page;
  std::function<int64_t()> wall_clock_ms;
  std::function<std::vector<CoreAudioDeviceInfo>()> audio_devices;
  // The discovered stageboxes, sorted; empty when none is known.
  std::function<std::vector<BeaconPeer>()> boxes;
  // One GET to the box at ip, port 5106: no value when the connection is not made within
  // connect_ms, else the bytes of the one receive (possibly empty).
  std::function<std::optional<std::string>(const std::string& ip, std::string_view path, int connect_ms,
                                           int reply_ms, size_t max_reply)>
      box_get;
};

// The system's own sources; no discovered boxes (the application adds its registry).
DriverStatusSources default_driver_status_sources();

// True when the page shows a driver whose IO runs and that published within 5 s of now_ms (wall
// clock, ms since 1970).
bool page_is_fresh(const TelemetrySnapshot& page, int64_t now_ms);

// The box to ask when the configuration fixes none: the box whose name is the configured node,
// else the first box; empty when there is none.
std::string panel_status_box_ip(const DriverConfig& config, const std::vector<BeaconPeer>& boxes);

// The document built from the sources. Never fails. Beside the members every reader knows, the
// stagebox object carries playout_depth_frames: the setpoint of the driver's input playout (the
// jitter buffer of the box's stream) from a fresh telemetry page that names the box asked, else null.
std::string build_driver_status_json(const DriverStatusSources& sources);

// One raw GET over a fresh TCP connection with the two time-outs, as DriverStatusSources::box_get.
std::optional<std::string> status_box_get(const std::string& ip, std::string_view path, int connect_ms, int reply_ms,
                                          size_t max_reply);

// True when a raw reply's status line says 200.
bool http_status_line_is_ok(std::string_view reply);

}  // namespace kel::driver
