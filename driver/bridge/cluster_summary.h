#pragma once
#include <vector>

#include "common/discovery/beacon_peer.h"
#include "driver/bridge/driver_telemetry.h"

namespace kel::driver {

// The cluster member of the telemetry from a beacon's live peers (name order): whether a mixer
// server (kind 1) is among them, the first one's name, and how many are of kind 1 or 3.
DriverTelemetry::Cluster cluster_summary(const std::vector<BeaconPeer>& live_peers);

}  // namespace kel::driver
