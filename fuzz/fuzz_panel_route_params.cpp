// links: kel_panel_app
// The panel routes that take their parameters from a request's query, fed the query as any page or
// program on the machine may send it, with every box, address, sender and HTTP request of theirs
// a hook here (nothing is sent, written or started): set_mode, reset_depth, set_rate (the box's
// telemetry reply from the input too), reboot_box (the box's answer from the input), set_interface
// and set_box (a name none of the hooks knows, so the configuration is never written) and
// measure_start (a job that finds no box, so no run starts). The first byte chooses the route; the
// query runs to the first newline, and what follows is the box's reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "observation/stagebox_service.h"
#include "panel/app/box_control_routes.h"
#include "panel/app/box_reboot_route.h"
#include "panel/app/measurement_routes.h"
#include "panel/app/mini_server_config.h"
#include "panel/app/panel_query.h"
#include "panel/app/settings_routes.h"

namespace {

using kel::BeaconPeer;
using kel::driver::ControlDatagram;
using kel::driver::ControlType;

constexpr char kOk[] = "{\"ok\":true}";
constexpr char kBoxName[] = "box-a";
constexpr char kBoxIp[] = "192.0.2.10";
constexpr char kOwnIp[] = "192.0.2.1";

void check(bool ok) {
  if (!ok) std::abort();
}

// What the hooks saw during one input.
struct Seen {
  bool sent = false;
  ControlDatagram datagram{};
  std::string path;
  std::string_view box_reply;
};
Seen seen;

std::vector<BeaconPeer> boxes() {
  BeaconPeer box;
  box.name = kBoxName;
  box.kind = 4;
  box.ip = kBoxIp;
  box.id_hex = "00a1b2c3d4e5f607";
  return {box};
}

const kel::driver::BoxControlSources& control_sources() {
  static const kel::driver::BoxControlSources sources{
      .boxes = boxes,
      .probe =
          [](const BeaconPeer& p) {
            kel::driver::BoxTelemetry t;
            t.peer = p;
            t.online = true;
            t.return_owner_ip = kOwnIp;
            return t;
          },
      .local_addresses = [] { return std::set<std::string>{kOwnIp}; },
      .send =
          [](const std::string& ip, const ControlDatagram& datagram, std::string*) {
            check(ip == kBoxIp);
            seen.sent = true;
            seen.datagram = datagram;
            return true;
          },
  };
  return sources;
}

const kel::driver::MiniServerConfig& server_config() {
  static const kel::driver::MiniServerConfig config = [] {
    kel::driver::MiniServerConfig c;
    c.resolve_node = [](const std::string& node) -> std::optional<std::string> {
      if (node == kBoxName) return std::string(kBoxIp);
      return std::nullopt;
    };
    c.box_get = [](const std::string& ip, uint16_t, const std::string&, int) -> std::optional<kel::driver::HttpReply> {
      check(ip == kBoxIp);
      return kel::driver::HttpReply{.status = 200, .body = std::string(seen.box_reply)};
    };
    c.send_control = [](const std::string& ip, const ControlDatagram& datagram) {
      check(ip == kBoxIp);
      seen.sent = true;
      seen.datagram = datagram;
      return true;
    };
    return c;
  }();
  return config;
}

// The reboot route's configuration: the discovered boxes name the box, the box's answer is the input's.
const kel::driver::MiniServerConfig& reboot_config() {
  static const kel::driver::MiniServerConfig config = [] {
    kel::driver::MiniServerConfig c;
    c.box_post = [](const std::string& ip, uint16_t, const std::string& path,
                    int) -> std::optional<kel::driver::HttpReply> {
      check(ip == kBoxIp);
      seen.path = path;
      if (seen.box_reply.empty()) return std::nullopt;
      return kel::driver::HttpReply{.status = 200, .body = std::string(seen.box_reply)};
    };
    return c;
  }();
  return config;
}

// A measurement job without boxes: every start is refused before a worker would run.
kel::driver::measure::Measurement& boxless_job() {
  static kel::driver::measure::Measurement job([] {
    kel::driver::measure::MeasurementConfig config;
    config.box_list = [] { return decltype(config.box_list())(); };
    return config;
  }());
  return job;
}

const std::string* value_of(const std::map<std::string, std::string>& query, const char* key) {
  const auto it = query.find(key);
  return it == query.end() ? nullptr : &it->second;
}

// The decimal text's value without its leading zeros, as the rate route reads it.
std::string without_leading_zeros(const std::string& text) {
  const size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t newline = text.find('\n');
  const std::string_view query_text = text.substr(0, newline);
  seen = Seen{};
  seen.box_reply = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  const std::map<std::string, std::string> query = kel::driver::parse_query(query_text.data(), query_text.size());
  const std::string* node = value_of(query, "node");

  switch (data[0] % 7) {
    case 0: {
      const std::string reply = kel::driver::panel_set_mode(query, control_sources());
      const std::string* mode = value_of(query, "mode");
      check((reply == kOk) == seen.sent);
      if (!seen.sent) return 0;
      check(node && *node == kBoxName && mode && (*mode == "low" || *mode == "reserve"));
      check(seen.datagram.is(ControlType::LatencyMode) && seen.datagram.value == (*mode == "low" ? 1u : 0u));
      return 0;
    }
    case 1: {
      const std::string reply = kel::driver::panel_reset_depth(query, control_sources());
      check((reply == kOk) == seen.sent);
      if (seen.sent) check(node && *node == kBoxName && seen.datagram.is(ControlType::ResetPlayout));
      return 0;
    }
    case 2: {
      const std::string reply = kel::driver::panel_set_rate(query, server_config(), control_sources());
      check((reply == kOk) == seen.sent);
      if (!seen.sent) return 0;
      const std::string* rate = value_of(query, "rate");
      check(node && *node == kBoxName && rate && seen.datagram.is(ControlType::RateRequest));
      bool in_table = false;
      for (const uint32_t r : kel::driver::kPanelRateTable) in_table = in_table || seen.datagram.value == r;
      check(in_table && std::to_string(seen.datagram.value) == without_leading_zeros(*rate));
      return 0;
    }
    case 3: {
      const kel::driver::PanelReply reply = kel::driver::panel_reboot_box(query, reboot_config(), boxes);
      if (seen.path.empty()) {
        check(reply.status != 200 || reply.body.find("\"ok\":false") != std::string::npos);
        return 0;
      }
      // Only the known box is asked, on the reboot path with its own token and nothing of the query's.
      check(node && *node == kBoxName);
      const std::string_view path(seen.path);
      check(path.starts_with(kel::driver::kStageboxRebootPath));
      const std::string_view rest = path.substr(kel::driver::kStageboxRebootPath.size());
      check(rest == "&token=00a1b2c3d4e5f607" || rest == "&force=1&token=00a1b2c3d4e5f607");
      if (!seen.box_reply.empty()) check(reply.status == 200 && reply.body == seen.box_reply);
      return 0;
    }
    case 4: {
      // No adapter is known, so a named one is never stored; an empty name would clear the file's choice.
      const std::string* name = value_of(query, "name");
      if (!name || name->empty()) return 0;
      const kel::driver::SettingsSources sources{
          .wired_adapters = [] { return std::vector<kel::driver::WiredAdapter>{}; },
          .boxes = [] { return std::vector<BeaconPeer>{}; }};
      const std::string reply = kel::driver::panel_set_interface(query, sources);
      check(reply != kOk && reply.find(kel::driver::is_safe_config_text(*name) ? "unknown_interface" : "bad_value") !=
                                std::string::npos);
      return 0;
    }
    case 5: {
      if (!node || node->empty()) return 0;
      const kel::driver::SettingsSources sources{
          .wired_adapters = [] { return std::vector<kel::driver::WiredAdapter>{}; },
          .boxes = [] { return std::vector<BeaconPeer>{}; }};
      const std::string reply = kel::driver::panel_set_box(query, sources);
      check(reply != kOk &&
            reply.find(kel::driver::is_safe_config_text(*node) ? "unknown_box" : "bad_value") != std::string::npos);
      return 0;
    }
    default: {
      // A run's seconds are one of the three lengths, leading zeros aside; a job without boxes
      // refuses any of them as having none.
      const std::string reply = kel::driver::panel_measure_start(query, boxless_job());
      const std::string* seconds = value_of(query, "seconds");
      const std::string digits = seconds ? without_leading_zeros(*seconds) : std::string();
      const bool a_length = seconds && !seconds->empty() && (digits == "30" || digits == "120" || digits == "600");
      check(reply != kOk && reply.find(a_length ? "measure_no_box" : "bad_value") != std::string::npos);
      return 0;
    }
  }
}
