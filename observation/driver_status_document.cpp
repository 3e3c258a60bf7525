/*
 * Builds one JSON status text about the host, the driver and the stagebox. Input comes through the
 * callables of DriverStatusSources, each of which may be unset, so facts start from defaults and
 * are overwritten by what a source delivers. Driver facts come from the first of three that
 * applies: the IPC reply, a fresh telemetry page, or the audio device list. The box is then probed
 * over HTTP, a latency model combines driver and box values, and StatusJsonWriter emits the three
 * objects in fixed order.
 */
#include "observation/driver_status_document.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>

#include "common/telemetry/telemetry_shm_path.h"
#include "observation/driver_ipc_client.h"
#include "observation/driver_log_locator.h"
#include "observation/driver_log_parsers.h"
#include "observation/flat_json_scanner.h"
#include "observation/host_latency_model.h"
#include "common/text/json_escape.h"
#include "observation/stagebox_service.h"
#include "observation/tcp_exchange.h"
#include "observation/telemetry_snapshot_reader.h"
#include "platform/net/connect_with_timeout.h"
#include "platform/net/link_media.h"

namespace kel::driver {
namespace {

// Applies in both directions, so a page stamped slightly in the future also passes.
constexpr int64_t kFreshPageWindowMs = 5000;
constexpr int kBoxTelemetryTimeoutMs = 150;
constexpr size_t kBoxTelemetryMaxReply = 8192;
constexpr int kBoxHealthTimeoutMs = 100;
constexpr size_t kBoxHealthMaxReply = 4096;
constexpr uint32_t kDefaultStatusBuffer = 64;
constexpr uint32_t kDefaultStatusRate = 48000;
constexpr uint32_t kStageboxDeviceFallbackChannels = 14;

int64_t system_wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the members of one JSON object in order, numbers in the classic locale's default form.
class StatusJsonWriter {
 public:
  // The classic locale keeps digit grouping and decimal commas out of the numbers, which would
  // break the JSON if the global locale had them.
  StatusJsonWriter() { out_.imbue(std::locale::classic()); }
  void open(const char* key) {
    separator();
    out_ << '"' << key << "\":{";
    // The first member of the new object must not be preceded by a comma.
    first_ = true;
  }
  void close() {
    out_ << '}';
    // The object just closed is itself a member of its parent, so whatever follows it needs a
    // comma.
    first_ = false;
  }
  void text(const char* key, const std::string& value) {
    separator();
    // Only the value is escaped; keys are written as they are and must be plain literals.
    out_ << '"' << key << "\":\"" << escape_json(value) << '"';
  }
  void boolean(const char* key, bool value) {
    separator();
    out_ << '"' << key << "\":" << (value ? "true" : "false");
  }
  // Streams the value directly, so a NaN or infinity would come out as text that JSON does not
  // allow. Callers filter floating-point values first, through finite_or or an isfinite test.
  template <typename T>
  void number(const char* key, T value) {
    separator();
    out_ << '"' << key << "\":" << value;
  }
  // Writes the value unquoted and unescaped, for JSON literals such as null.
  void raw(const char* key, const char* value) {
    separator();
    out_ << '"' << key << "\":" << value;
  }
  std::string str() { return out_.str(); }
  // Opens the outermost object and leaves first_ true, so it must come before the first member.
  // Its closing brace is appended by build_driver_status_json.
  void begin() { out_ << '{'; }

 private:
  void separator() {
    if (!first_) out_ << ',';
    first_ = false;
  }
  std::ostringstream out_;
  bool first_ = true;
};

// The network defaults are what gets reported when no interface qualifies in collect_host_facts.
struct HostFacts {
  std::string os_version;
  std::string cpu_model;
  std::string arch;
  uint32_t cpu_cores = 1;
  double ram_gb = 0;
  std::string net_interface = "\xE2\x80\x94";
  std::string net_ip = "127.0.0.1";
  uint32_t net_mtu = 1500;
};

// Filled by exactly one of the driver_from_ functions per status. Fields that source does not
// carry keep the values given here, or the configured channel count set by the builder.
struct DriverFacts {
  bool online = false;
  std::string device_name = "KelvaneAudio Audio (Console Bus)";
  std::string clock_source = "PTP IEEE 1588";
  uint32_t sample_rate = kDefaultStatusRate;
  uint32_t buffer_size = kDefaultStatusBuffer;
  uint32_t channels = 0;
  bool ptp_synced = false;
  double drift_ppb = 0;
  bool rate_usable = false;
  uint64_t tx_packets = 0, rx_packets = 0, underruns = 0, overruns = 0, send_errors = 0;
  std::string active_master_id;
};

// The counters start at zero and the speed at 1000, which looks like a healthy box. The telemetry
// flag is what tells real readings from these defaults. A temperature of -1 means none was
// reported.
struct BoxFacts {
  bool online = false;
  bool telemetry = false;  // the telemetry endpoint itself answered
  std::string node_id, audio_device, latency_mode = "low";
  double cpu_load = 0, cpu_temp_c = -1;
  uint64_t capture_fps = 0, alsa_xruns = 0, read_errors = 0, hw_crc_errors = 0, link_flaps = 0;
  uint64_t network_speed_mbps = 1000, link_duplex = 1, ptp_lock_state = 0;
  int64_t ptp_offset_ns = 0, ptp_drift_ppb = 0;
  bool alsa_open = false;
  uint64_t channels_in = 0, channels_out = 0;
  uint64_t period = 0;
  bool controller = false;
};

// Replaces NaN and infinities, which JSON cannot express, before they reach the writer.
double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// Gathers the system description and picks one IPv4 interface to show, putting a fallback in place
// of each empty system field.
HostFacts collect_host_facts(const DriverStatusSources& s) {
  HostFacts host;
  const platform::SystemInfo info = s.system_info ? s.system_info() : platform::SystemInfo{};
  const std::string os = platform::os_platform_name();
  host.os_version = info.os_release.empty() ? os : os + " " + info.os_release;
  host.cpu_model = info.cpu_model.empty() ? "Intel Processor" : info.cpu_model;
  host.arch = info.machine.empty() ? "x86_64" : info.machine;
  host.cpu_cores = info.cpu_threads < 1 ? 1 : info.cpu_threads;
  // Converts bytes to units of 2^30 and rounds to one decimal: 16000000000 bytes give 14.901,
  // which times 10 rounds to 149 and is reported as 14.9.
  host.ram_gb = std::round(static_cast<double>(info.memory_bytes) / 1073741824.0 * 10.0) / 10.0;

  bool chosen = false;
  const auto records = s.interfaces ? s.interfaces() : std::vector<platform::net::InterfaceAddressRecord>{};
  for (const auto& r : records) {
    if (r.family != platform::net::AddressFamily::kIpv4 || !r.has_address) continue;
    if (r.flags & platform::net::kInterfaceLoopback) continue;
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    // The record's address is handed to inet_ntop unconverted, so it has to be in network byte
    // order.
    a.s_addr = r.address;
    if (!inet_ntop(AF_INET, &a, text, sizeof text)) continue;
    const std::string address = text;
    // An address in this subnet wins over an interface chosen earlier by name, and ends the
    // search.
    if (address.starts_with("192.168.10.")) {
      host.net_interface = r.name;
      host.net_ip = address;
      chosen = true;
      break;
    }
    // Without a match in that subnet the first wired-style name is kept; the chosen flag stops
    // later ones from replacing it, while the loop goes on looking for the subnet.
    if (!chosen && (r.name.starts_with("en") || r.name.starts_with("eth"))) {
      host.net_interface = r.name;
      host.net_ip = address;
      chosen = true;
    }
  }
  // The MTU is asked only for an interface really found, as the default name is just a dash. An
  // answer of 0 keeps 1500.
  if (chosen && s.interface_mtu) {
    const uint32_t mtu = s.interface_mtu(host.net_interface);
    if (mtu >= 1) host.net_mtu = mtu;
  }
  return host;
}

// Takes the driver facts from a non-empty IPC reply. Missing counters become 0, and the sample
// rate, which is not read from the reply, is set to the default. The device name and clock source
// keep their defaults.
void driver_from_ipc(const std::string& reply, DriverFacts& d) {
  d.online = true;
  d.sample_rate = kDefaultStatusRate;
  d.tx_packets = json_scan_u64(reply, "tx_packets", 0);
  d.rx_packets = json_scan_u64(reply, "rx_packets", 0);
  d.underruns = json_scan_u64(reply, "underruns", 0);
  d.overruns = json_scan_u64(reply, "overruns", 0);
  d.send_errors = json_scan_u64(reply, "send_errors", 0);
  const uint64_t channels = json_scan_u64(reply, "channels", 0);
  // Zero or a missing key leaves the channel count taken from the configuration.
  if (channels != 0) d.channels = static_cast<uint32_t>(channels);
  const uint64_t frames = json_scan_u64(reply, "frames_per_packet", 0);
  d.buffer_size = frames != 0 ? static_cast<uint32_t>(frames) : kDefaultStatusBuffer;
  // The raw text is compared, so anything but the exact word true, including a missing key, counts
  // as false.
  d.ptp_synced = json_scan_raw(reply, "ptp_synced") == "true";
  d.drift_ppb = finite_or(json_scan_double(reply, "domain_rate_ppb", 0), 0);
  d.rate_usable = json_scan_raw(reply, "domain_rate_usable") == "true";
  d.active_master_id = json_scan_raw(reply, "active_master_id");
}

// Takes the driver facts from the shared telemetry page, used when the IPC gave nothing and the
// page is fresh. Overruns and the active master id are not set here and keep their defaults.
void driver_from_page(const TelemetrySnapshot& page, DriverFacts& d) {
  d.online = true;
  // The name is a fixed-size array that may be full without a terminator, so strnlen bounds the
  // read.
  if (page.device_name[0] != '\0') d.device_name.assign(page.device_name, strnlen(page.device_name, sizeof page.device_name));
  d.sample_rate = page.sample_rate != 0 ? page.sample_rate : kDefaultStatusRate;
  if (page.buffer_frames != 0) d.buffer_size = page.buffer_frames;
  if (page.in_channels != 0 || page.out_channels != 0) d.channels = std::max(page.in_channels, page.out_channels);
  d.tx_packets = page.tx_slices_sent;
  d.rx_packets = page.io_cycles;
  // Two separate page counters are folded into one figure, as are the encode errors and slice
  // drops in the next statement.
  d.underruns = page.host_skips_in + page.underrun_rebases;
  d.send_errors = page.tx_encode_errors + page.tx_slice_drops;
  // Parts per million become parts per billion: 1.5 ppm is reported as 1500.
  d.drift_ppb = finite_or(page.discipline_ppm * 1000.0, 0);
  d.ptp_synced = d.rate_usable = page.rate_usable != 0;
}

// Last resort without IPC or a fresh page: infers the driver state from the audio devices. A
// running device with Stagebox in its name is preferred, then the first running one; with neither,
// the driver stays offline.
void driver_from_devices(const DriverStatusSources& s, const std::string& log_path, DriverFacts& d) {
  d.sample_rate = kDefaultStatusRate;
  const auto devices = s.audio_devices ? s.audio_devices() : std::vector<CoreAudioDeviceInfo>{};
  // Points into the local devices vector, so it is valid only until this function returns.
  const CoreAudioDeviceInfo* chosen = nullptr;
  for (const auto& dev : devices)
    if (dev.running && dev.name.find("Stagebox") != std::string::npos) {
      chosen = &dev;
      break;
    }
  if (!chosen)
    for (const auto& dev : devices)
      if (dev.running) {
        chosen = &dev;
        break;
      }
  if (!chosen) return;
  const bool stagebox = chosen->name.find("Stagebox") != std::string::npos;
  d.online = true;
  d.device_name = chosen->name;
  d.sample_rate = chosen->nominal_rate != 0 ? chosen->nominal_rate : kDefaultStatusRate;
  // The device list gives no buffer size, so it is obtained through the log; without that source
  // it is 0, not the default of 64.
  d.buffer_size = s.io_frames ? s.io_frames(log_path) : 0;
  // With no channel counts from the device, a stagebox gets the fixed fallback and another device
  // keeps the configured count.
  if (chosen->input_channels != 0 || chosen->output_channels != 0)
    d.channels = std::max(chosen->input_channels, chosen->output_channels);
  else if (stagebox)
    d.channels = kStageboxDeviceFallbackChannels;
  if (stagebox) {
    d.ptp_synced = true;
    d.clock_source = "MOTU Hardware Clock (96 kHz Direct)";
  }
}

// Returns the part after the blank line that ends the HTTP headers; the 4 skips the two line
// breaks. A reply without a blank line is returned whole. The result is a view into the argument
// and must not outlive it.
std::string_view reply_body(std::string_view reply) {
  const size_t head_end = reply.find("\r\n\r\n");
  return head_end == std::string_view::npos ? reply : reply.substr(head_end + 4);
}

// Fills the box facts from a telemetry reply whose status line was already accepted. Text fields
// are replaced only by non-empty values, so latency_mode stays at low when the key is missing, and
// numbers take the fallback given with each scan.
void box_from_telemetry(std::string_view reply, BoxFacts& b) {
  const std::string_view body = reply_body(reply);
  b.online = b.telemetry = true;
  if (std::string v = json_scan_raw(body, "node_id"); !v.empty()) b.node_id = v;
  if (std::string v = json_scan_raw(body, "audio_device"); !v.empty()) b.audio_device = v;
  b.channels_in = json_scan_u64(body, "alsa_channels_in", 0);
  b.channels_out = json_scan_u64(body, "alsa_channels_out", 0);
  b.cpu_load = finite_or(json_scan_double(body, "cpu_load", 0), 0);
  // The fallback of -1 keeps an unreported temperature apart from a real reading of 0.
  b.cpu_temp_c = finite_or(json_scan_double(body, "cpu_temp_c", -1), -1);
  b.capture_fps = json_scan_u64(body, "capture_fps", 0);
  b.alsa_xruns = json_scan_u64(body, "alsa_xruns", 0);
  b.read_errors = json_scan_u64(body, "read_errors", 0);
  b.hw_crc_errors = json_scan_u64(body, "hw_crc_errors", 0);
  b.link_flaps = json_scan_u64(body, "link_flaps", 0);
  b.ptp_lock_state = json_scan_u64(body, "ptp_lock_state", 0);
  b.network_speed_mbps = json_scan_u64(body, "network_speed_mbps", 1000);
  b.link_duplex = json_scan_u64(body, "link_duplex", 1);
  b.ptp_offset_ns = json_scan_i64(body, "ptp_offset_ns");
  b.ptp_drift_ppb = json_scan_i64(body, "ptp_drift_ppb");
  b.alsa_open = json_scan_raw(body, "alsa_open") == "true";
  if (std::string v = json_scan_raw(body, "latency_mode"); !v.empty()) b.latency_mode = v;
  b.period = json_scan_u64(body, "period_frames", 0);
  // Only the presence of a non-empty value matters here; its content is not used.
  b.controller = !json_scan_raw(body, "firewire_controller").empty();
}

// Asks the box for telemetry and, if it answers with another status than 200, for its health page.
// The result is offline, online with telemetry, or online with at most a node id.
BoxFacts probe_status_box(const DriverStatusSources& s, const std::string& ip) {
  BoxFacts b;
  if (ip.empty() || !s.box_get) return b;
  in_addr parsed{};
  // Accepts only dotted IPv4 text, so an unusable configured address costs no connection attempt.
  if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1) return b;
  const std::optional<std::string> telemetry = s.box_get(ip, kStageboxTelemetryPath, kBoxTelemetryTimeoutMs,
                                                         kBoxTelemetryTimeoutMs, kBoxTelemetryMaxReply);
  // No value means the exchange could not be made, so a second request and its timeout are spared.
  if (!telemetry) return b;
  if (http_status_line_is_ok(*telemetry)) {
    box_from_telemetry(*telemetry, b);
    return b;
  }
  const std::optional<std::string> health =
      s.box_get(ip, kStageboxHealthPath, kBoxHealthTimeoutMs, kBoxHealthTimeoutMs, kBoxHealthMaxReply);
  // The telemetry flag stays false on this path, which keeps the box from being rated as verified.
  if (health && http_status_line_is_ok(*health)) {
    b.online = true;
    if (std::string v = json_scan_raw(reply_body(*health), "node_id"); !v.empty()) b.node_id = v;
  }
  return b;
}

}  // namespace

// Decides whether the page describes a driver that is running now. IO must be active and the stamp
// set, and the stamp may differ from now by up to 5000 ms either way: for a stamp of 10000, a time
// of 15000 is fresh and 15001 is not.
bool page_is_fresh(const TelemetrySnapshot& page, int64_t now_ms) {
  const int64_t wall = static_cast<int64_t>(page.wall_ms);
  if (page.io_active == 0 || wall <= 0) return false;
  const int64_t diff = now_ms - wall;
  return diff <= kFreshPageWindowMs && diff >= -kFreshPageWindowMs;
}

// Tests the first line of a reply for status 200. "HTTP/1.1 200 OK" and a bare "HTTP/1.1 200"
// pass, while "HTTP/1.1 2000" fails because a fourth character must be a space.
bool http_status_line_is_ok(std::string_view reply) {
  if (!reply.starts_with("HTTP/")) return false;
  const size_t line_end = reply.find("\r\n");
  // With no line break, line_end is npos and substr takes the whole reply as the line.
  const std::string_view line = reply.substr(0, line_end);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view code = line.substr(space + 1);
  // The length test has to come before code[3], which would lie past the end of a bare three-digit
  // code.
  return code.starts_with("200") && (code.size() == 3 || code[3] == ' ');
}

// Performs one GET on a new connection. No value means a bad address, no socket or a failed
// connect. Once connected, the reply is returned as received, even when empty, and judging its
// status is left to the caller. The connect and the exchange have separate time limits, so a call
// can take about the sum of both.
std::optional<std::string> status_box_get(const std::string& ip, std::string_view path, int connect_ms, int reply_ms,
                                          size_t max_reply) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kStageboxHttpPort);
  if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (!platform::net::connect_with_timeout(fd, address, std::chrono::milliseconds(connect_ms))) {
    // From the socket call on, each way out has to close the descriptor.
    close_fd(fd);
    return std::nullopt;
  }
  std::string request = "GET ";
  request.append(path);
  // Connection: close asks the server to end the connection after its reply, as the socket is not
  // reused.
  request += " HTTP/1.1\r\nHost: " + ip + ":" + std::to_string(kStageboxHttpPort) + "\r\nConnection: close\r\n\r\n";
  std::string reply = send_request_with_timeout(fd, request, reply_ms, max_reply);
  close_fd(fd);
  return reply;
}

// Binds the sources to the real system. The list of boxes is not assigned here, so a caller who
// wants the box looked up among beacon peers has to set it.
DriverStatusSources default_driver_status_sources() {
  DriverStatusSources s;
  s.load_config = [] { return load_driver_config(""); };
  s.config_path = [] { return driver_config_path(); };
  s.find_log = [] { return find_driver_log(); };
  s.active_client = [](const std::string& path) { return detect_active_client_from_log(path); };
  s.io_frames = [](const std::string& path) { return detect_io_frames_from_log(path); };
  s.system_info = [] { return platform::read_system_info(); };
  s.interfaces = [] { return platform::net::make_system_interface_source()->list_addresses(); };
  s.interface_mtu = [](const std::string& name) { return platform::net::interface_mtu(name); };
  s.driver_ipc = [] { return fetch_driver_ipc_telemetry(); };
  s.read_page = [](TelemetrySnapshot& page) { return read_telemetry_snapshot(telemetry_shm_path(), page); };
  s.wall_clock_ms = system_wall_ms;
  s.audio_devices = [] { return query_coreaudio_kelvane_devices(); };
  s.box_get = status_box_get;
  return s;
}

// Picks the box to show when the configuration gives no fixed address: the first peer with the
// configured node name, else the first in the list.
std::string panel_status_box_ip(const DriverConfig& config, const std::vector<BeaconPeer>& boxes) {
  // Needed before the front() below, which is undefined on an empty vector.
  if (boxes.empty()) return {};
  for (const BeaconPeer& box : boxes)
    if (box.name == config.stagebox_node) return box.ip;
  return boxes.front().ip;
}

// Collects all facts first and writes afterwards, so the JSON order does not depend on the order
// of the queries. The driver facts must be ready before the latency model, and the box address
// before the probe and the playout depth.
std::string build_driver_status_json(const DriverStatusSources& s) {
  const DriverConfig config = s.load_config ? s.load_config() : DriverConfig{};
  const std::string log_path = s.find_log ? s.find_log() : std::string();
  const std::string config_path = s.config_path ? s.config_path() : std::string();
  std::string active_client = s.active_client ? s.active_client(log_path) : std::string();
  if (active_client.empty()) active_client = kNoActiveClient;
  const HostFacts host = collect_host_facts(s);

  DriverFacts driver;
  // Set before the driver source is chosen, so the source can override it with a count of its own.
  driver.channels = static_cast<uint32_t>(config.channel_count);
  const std::string ipc = s.driver_ipc ? s.driver_ipc() : std::string();
  // The page is read whatever the IPC port says: it alone tells the depth of the box's stream.
  TelemetrySnapshot page{};
  const int64_t now_ms = s.wall_clock_ms ? s.wall_clock_ms() : system_wall_ms();
  const bool page_fresh = s.read_page && s.read_page(page) && page_is_fresh(page, now_ms);
  // Exactly one source fills the driver facts; values from different sources are not mixed.
  if (!ipc.empty())
    driver_from_ipc(ipc, driver);
  else if (page_fresh)
    driver_from_page(page, driver);
  else
    driver_from_devices(s, log_path, driver);

  std::string box_ip;
  // An explicit address takes precedence over the peers; an empty one or "auto" leaves the choice
  // to the peer list.
  if (!config.stagebox_ip.empty() && config.stagebox_ip != "auto")
    box_ip = config.stagebox_ip;
  else
    box_ip = panel_status_box_ip(config, s.boxes ? s.boxes() : std::vector<BeaconPeer>{});
  const BoxFacts box = probe_status_box(s, box_ip);
  // The depth the driver's input playout holds for this box's stream, while the driver streams with it.
  std::optional<uint32_t> playout_depth;
  // The depth belongs to the box the driver streams with, so it is reported only if the page names
  // the same address as the box shown here. The texts are compared as they stand, and strnlen
  // bounds the fixed-size field.
  if (page_fresh && !box_ip.empty() && page.ring_setpoint_frames != 0 &&
      box_ip == std::string(page.stagebox_ip, strnlen(page.stagebox_ip, sizeof page.stagebox_ip)))
    playout_depth = page.ring_setpoint_frames;

  // The telemetry test is essential: a box known only by its health page has default values that
  // would pass all the other conditions.
  const bool hardware_suitable = box.online && box.telemetry && static_cast<uint32_t>(box.network_speed_mbps) >= 1000 &&
                                 box.alsa_xruns == 0 && box.read_errors == 0 &&
                                 static_cast<uint32_t>(box.hw_crc_errors) == 0 && static_cast<uint32_t>(box.link_flaps) == 0;
  // Offline is tested first, so a box that answers but fails one condition, or gave no telemetry,
  // is shown as degraded.
  const char* rating = !box.online ? "Offline" : hardware_suitable ? "Verified (100% Stable)" : "Degraded / Warnings";
  bool rtl_known = false;
  double rtl_ms = 0;
  // Without a box there is no period or latency mode to model, so the result stays unknown and is
  // written as null.
  if (box.online) {
    LatencyModelInput model;
    model.rate = driver.sample_rate;
    model.host_buffer = driver.buffer_size;
    model.box_period = static_cast<uint32_t>(box.period);
    model.latency_mode = box.latency_mode;
    model.audio_device = box.audio_device;
    model.controller_present = box.controller;
    std::tie(rtl_known, rtl_ms) = model_round_trip_latency(model);
  }

  StatusJsonWriter w;
  w.begin();
  w.boolean("ok", true);
  w.open("host");
  w.text("os", platform::os_platform_name());
  w.text("arch", host.arch);
  w.text("audio_subsystem", "CoreAudio HAL");
  w.text("config_path", config_path);
  w.text("log_path", log_path);
  w.text("active_client", active_client);
  w.text("cpu_model", host.cpu_model);
  w.number("cpu_cores", host.cpu_cores);
  w.number("ram_gb", host.ram_gb);
  w.text("os_version", host.os_version);
  w.text("net_interface", host.net_interface);
  w.text("net_ip", host.net_ip);
  w.number("net_mtu", host.net_mtu);
  w.close();

  w.open("driver");
  w.boolean("online", driver.online);
  w.text("device_name", driver.device_name);
  w.text("clock_source", driver.clock_source);
  w.number("sample_rate", driver.sample_rate);
  w.number("buffer_size", driver.buffer_size);
  w.number("channels", driver.channels);
  w.number("mtu", static_cast<uint32_t>(config.mtu));
  w.boolean("ptp_synced", driver.ptp_synced);
  // The same drift value is written under this key and the next one, so both must change together.
  w.number("ptp_drift_ppb", driver.drift_ppb);
  w.number("domain_rate_ppb", driver.drift_ppb);
  w.boolean("domain_rate_usable", driver.rate_usable);
  w.number("tx_packets", driver.tx_packets);
  w.number("rx_packets", driver.rx_packets);
  w.number("underruns", driver.underruns);
  w.number("overruns", driver.overruns);
  w.number("send_errors", driver.send_errors);
  w.text("active_master_id", driver.active_master_id);
  w.close();

  w.open("stagebox");
  w.boolean("online", box.online);
  w.boolean("hardware_suitable", hardware_suitable);
  w.text("stability_rating", rating);
  w.number("cpu_load", box.cpu_load);
  w.number("cpu_temp_c", box.cpu_temp_c);
  w.text("audio_device", box.audio_device);
  w.number("capture_fps", static_cast<uint32_t>(box.capture_fps));
  w.number("alsa_xruns", box.alsa_xruns);
  w.number("read_errors", box.read_errors);
  w.number("hw_crc_errors", static_cast<uint32_t>(box.hw_crc_errors));
  w.number("link_flaps", static_cast<uint32_t>(box.link_flaps));
  w.number("network_speed_mbps", static_cast<uint32_t>(box.network_speed_mbps));
  w.number("link_duplex", static_cast<uint32_t>(box.link_duplex));
  w.number("ptp_lock_state", static_cast<uint32_t>(box.ptp_lock_state));
  // The low 32 bits are read as a signed number, so an offset of -250 is still written as -250.
  w.number("ptp_offset_ns", static_cast<int32_t>(static_cast<uint32_t>(box.ptp_offset_ns)));
  w.number("ptp_drift_ppb", static_cast<int32_t>(static_cast<uint32_t>(box.ptp_drift_ppb)));
  w.boolean("alsa_open", box.alsa_open);
  w.text("ip", box_ip);
  w.number("port", kStageboxHttpPort);
  w.text("node_id", box.node_id);
  w.number("channels_in", static_cast<uint32_t>(box.channels_in));
  w.number("channels_out", static_cast<uint32_t>(box.channels_out));
  w.text("latency_mode", box.latency_mode);
  w.boolean("model_rtl_known", rtl_known);
  // An unknown or non-finite result becomes null, so the key is present either way and the text
  // stays valid JSON.
  if (rtl_known && std::isfinite(rtl_ms))
    w.number("model_rtl_ms", rtl_ms);
  else
    w.raw("model_rtl_ms", "null");
  if (playout_depth)
    w.number("playout_depth_frames", *playout_depth);
  else
    w.raw("playout_depth_frames", "null");
  w.text("return_state", "idle");
  w.close();
  // Adds the brace that matches begin(), as close() has ended only the three inner objects.
  return w.str() + "}";
}

}  // namespace kel::driver
