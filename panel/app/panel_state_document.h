#pragma once
// The panel state document: the panel's build, whether discovery runs, the driver settings it
// reads, the wired adapters and one entry per discovered box with what its probe found. A file
// format too: the diagnostic bundle carries it and the command-line tool reads it back.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/config/driver_config.h"
#include "common/discovery/beacon_peer.h"
#include "common/net/up_interface_list.h"
#include "panel/app/network_adapter_lists.h"
#include "panel/sources/box_telemetry.h"

namespace kel::driver {

// Where a document's inputs come from; every empty member takes the system's own.
struct PanelStateSources {
  std::function<DriverConfig()> config;  // the system-wide file only
  std::function<std::vector<WiredAdapter>()> wired_adapters;
  std::function<std::set<std::string>()> local_addresses;
  std::function<std::vector<net::Ipv4InterfaceAddress>()> up_interfaces;
  std::function<bool()> start_discovery;  // starts the listener once; true while one runs
  std::function<std::vector<BeaconPeer>()> boxes;
  std::function<BoxTelemetry(const BeaconPeer&)> probe;
  std::function<int64_t()> now_ns;  // steady clock, the one the listener stamps peers with
  std::function<std::string(uint32_t ifindex)> interface_name;
  std::string panel_build_stamp;  // empty: this build's own stamp
};

// Boxes probed at the same time at most.
inline constexpr size_t kPanelStateMaxParallelProbes = 8;

// True when the box is offline and this host has no interface on its subnet (an address that is
// not IPv4, 0.0.0.0 or 127.x reads as false).
bool box_has_no_local_address(const BoxTelemetry& t, const std::vector<net::Ipv4InterfaceAddress>& interfaces);

// The document from the given sources, compact, without a trailing newline; never fails.
std::string panel_state_json(const PanelStateSources& sources);
// The document from the system's sources.
std::string panel_state_json();

}  // namespace kel::driver
