/*
 * Handles panel requests that command a box, turning query parameters into one control datagram
 * and a JSON reply. Mode and depth requests share send_box_control, which finds the box, probes it
 * and checks that this host owns its return audio before sending. The rate request runs its own
 * sequence, because configuration hooks can replace its lookup, telemetry and sending, and because
 * it accepts a box without an owner. Each check returns its own error, and nothing is sent until
 * all have passed.
 */
#include "panel/app/box_control_routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "panel/app/box_registry.h"
#include "panel/app/network_adapter_lists.h"
#include "observation/box_http_client.h"
#include "panel/sources/panel_error_json.h"
#include "observation/stagebox_service.h"

namespace kel::driver {
namespace {

constexpr char kOk[] = "{\"ok\":true}";
constexpr uint32_t kRateDigitLimit = 1'000'000;

using Query = std::map<std::string, std::string>;

// Fills only the empty members, so a caller can replace one source and keep the rest, and applying
// it twice changes nothing.
BoxControlSources with_defaults(BoxControlSources s) {
  if (!s.boxes) s.boxes = [] { return panel_box_snapshot(); };
  if (!s.probe) s.probe = [](const BeaconPeer& p) { return probe_box_telemetry(p); };
  if (!s.local_addresses) s.local_addresses = [] { return local_ipv4_addresses(); };
  if (!s.send) s.send = send_control_datagram;
  return s;
}

// The pointer refers into the query and is valid only while that map lives unchanged; null means
// the key is absent, while a present but empty value is returned.
const std::string* find(const Query& query, const char* key) {
  const auto it = query.find(key);
  return it == query.end() ? nullptr : &it->second;
}

// The first box with exactly this name wins when several share it.
std::optional<BeaconPeer> discovered(const BoxControlSources& s, const std::string& node) {
  for (BeaconPeer& p : s.boxes())
    if (p.name == node) return std::move(p);
  return std::nullopt;
}

// The rate's index in the table when the text is a decimal number of it, else -1.
int rate_index(const std::string& text) {
  uint32_t value = 0;
  for (const char c : text) {
    // The limit is tested before each multiplication, so value stays at or below 10,000,009 and
    // cannot wrap round to a table rate. "48000" gives index 1; "48000.0" and "-1" give -1.
    if (c < '0' || c > '9' || value > kRateDigitLimit) return -1;
    value = value * 10 + uint32_t(c - '0');
  }
  for (int i = 0; i < 6; ++i)
    if (kPanelRateTable[i] == value) return i;
  return -1;
}

}  // namespace

// detail must not be null, since every failure writes to it. Success means the system accepted the
// whole datagram, not that the box received it.
bool send_control_datagram(const std::string& ip, const ControlDatagram& datagram, std::string* detail) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *detail = "socket";
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kStageboxControlPort);
  bool ok = false;
  if (::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) {
    *detail = ip;
  } else {
    uint8_t bytes[kControlDatagramSize];
    write_control(datagram, bytes);
    ok = ::sendto(fd, bytes, sizeof bytes, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         ssize_t(sizeof bytes);
    if (!ok) *detail = "sendto";
  }
  ::close(fd);
  return ok;
}

void send_box_control(std::string& reply, const std::string& node, const ControlDatagram& datagram,
                      const BoxControlSources& given) {
  const BoxControlSources s = with_defaults(given);
  const std::optional<BeaconPeer> box = discovered(s, node);
  if (!box) {
    reply = panel_error_json("unknown_box", node);
    return;
  }
  const BoxTelemetry t = s.probe(*box);
  if (!t.online) {
    reply = panel_error_json("box_offline", box->ip);
    return;
  }
  // An empty owner is caught before the address comparison, which would otherwise report it as
  // not_owner with an empty address.
  if (t.return_owner_ip.empty()) {
    reply = panel_error_json("no_owner", "");
    return;
  }
  if (s.local_addresses().count(t.return_owner_ip) == 0) {
    reply = panel_error_json("not_owner", t.return_owner_ip);
    return;
  }
  std::string detail;
  reply = s.send(box->ip, datagram, &detail) ? kOk : panel_error_json("send_failed", detail);
}

std::string panel_set_mode(const Query& query, const BoxControlSources& sources) {
  const std::string* node = find(query, "node");
  const std::string* mode = find(query, "mode");
  if (!node || !mode || (*mode != "low" && *mode != "reserve")) return panel_error_json("bad_value", "");
  std::string reply;
  // The datagram carries 1 for "low" and 0 for "reserve"; other texts were refused above.
  send_box_control(reply, *node, make_control(ControlType::LatencyMode, *mode == "low" ? 1 : 0), sources);
  return reply;
}

std::string panel_reset_depth(const Query& query, const BoxControlSources& sources) {
  const std::string* node = find(query, "node");
  if (!node) return panel_error_json("bad_value", "");
  std::string reply;
  send_box_control(reply, *node, make_control(ControlType::ResetPlayout, 0), sources);
  return reply;
}

std::string panel_set_rate(const Query& query, const MiniServerConfig& config, const BoxControlSources& given) {
  const BoxControlSources s = with_defaults(given);
  const std::string* node = find(query, "node");
  const std::string* rate = find(query, "rate");
  if (!node || !rate || rate->empty()) return panel_error_json("bad_value", "");
  const int index = rate_index(*rate);
  if (index < 0) return panel_error_json("bad_value", *rate);

  BeaconPeer box;
  box.name = *node;
  // With the hook set, the discovery list is not consulted, and an empty address counts as an
  // unknown box just like no address.
  if (config.resolve_node) {
    const std::optional<std::string> ip = config.resolve_node(*node);
    if (!ip || ip->empty()) return panel_error_json("unknown_box", *node);
    box.ip = *ip;
  } else {
    const std::optional<BeaconPeer> found = discovered(s, *node);
    if (!found) return panel_error_json("unknown_box", *node);
    box.ip = found->ip;
  }

  BoxTelemetry t;
  if (config.box_get) {
    const std::optional<HttpReply> reply =
        config.box_get(box.ip, kStageboxHttpPort, std::string(kStageboxTelemetryPath), kBoxTelemetryTimeoutMs);
    // Without a 200 reply t keeps its initial values, and the online check below works on those.
    if (reply && reply->status == 200) read_box_rate_info(reply->body, t);
  } else {
    t = s.probe(box);
  }
  if (!t.online) return panel_error_json("box_offline", box.ip);
  // A box without an owner passes; one owned by another host is refused.
  if (!t.return_owner_ip.empty() && s.local_addresses().count(t.return_owner_ip) == 0)
    return panel_error_json("not_owner", t.return_owner_ip);
  // A zero mask skips the check. Otherwise the rate's index selects its bit: 96000 has index 3, so
  // a mask of 3, which holds 44100 and 48000, refuses it.
  if (t.supported_rate_mask != 0 && (t.supported_rate_mask & (uint64_t{1} << index)) == 0)
    return panel_error_json("unsupported_rate", *rate);

  const ControlDatagram datagram = make_control(ControlType::RateRequest, kPanelRateTable[index]);
  // The hook reports only success or failure, so a fixed detail stands in for the one the sender
  // would fill.
  if (config.send_control) return config.send_control(box.ip, datagram) ? kOk : panel_error_json("send_failed", "sendto");
  std::string detail;
  return s.send(box.ip, datagram, &detail) ? kOk : panel_error_json("send_failed", detail);
}

}  // namespace kel::driver
