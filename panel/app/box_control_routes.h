#pragma once
// The routes that command a box directly: latency mode, a reset of its receive depth and its sample
// rate. The box must be discovered, answer its telemetry and stream its return audio to this host;
// then it gets one 16-byte control datagram on UDP port 6138.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/discovery/beacon_peer.h"
#include "common/wire/control_datagram.h"
#include "panel/app/mini_server_config.h"
#include "panel/sources/box_telemetry.h"

namespace kel::driver {

// The rates a box may be asked for; a rate's index is its bit in a box's supported_rate_mask.
inline constexpr uint32_t kPanelRateTable[6] = {44100, 48000, 88200, 96000, 176400, 192000};

// Where the routes take their boxes, probes, addresses and sender from; every empty member takes
// the system's own.
struct BoxControlSources {
  std::function<std::vector<BeaconPeer>()> boxes;
  std::function<BoxTelemetry(const BeaconPeer&)> probe;
  std::function<std::set<std::string>()> local_addresses;
  std::function<bool(const std::string& ip, const ControlDatagram& datagram, std::string* detail)> send;
};

// Sends the datagram to UDP port 6138 of the box at ip, unbound, without waiting for an answer;
// false with the detail "socket", "sendto" or the address when it is not an IPv4 literal.
bool send_control_datagram(const std::string& ip, const ControlDatagram& datagram, std::string* detail);

// Sends the datagram to the named box when it is discovered, online and owned by this host; writes
// {"ok":true} or the error body (unknown_box, box_offline, no_owner, not_owner, send_failed).
void send_box_control(std::string& reply, const std::string& node, const ControlDatagram& datagram,
                      const BoxControlSources& sources = {});

// The set_mode route: node and mode ("low" or "reserve"); the reply body.
std::string panel_set_mode(const std::map<std::string, std::string>& query, const BoxControlSources& sources = {});
// The reset_depth route: node; the reply body.
std::string panel_reset_depth(const std::map<std::string, std::string>& query, const BoxControlSources& sources = {});
// The set_rate route: node and rate (decimal Hz of the rate table), honouring the configuration's
// resolve_node, box_get and send_control hooks; a box without an owner is sent to; the reply body.
std::string panel_set_rate(const std::map<std::string, std::string>& query, const MiniServerConfig& config,
                           const BoxControlSources& sources = {});

}  // namespace kel::driver
