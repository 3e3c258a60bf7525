/*
 * Reduces the live peers to one cluster record in a single pass.
 */
#include "driver/bridge/cluster_summary.h"

namespace kel::driver {

DriverTelemetry::Cluster cluster_summary(const std::vector<BeaconPeer>& live_peers) {
  DriverTelemetry::Cluster cluster;
  for (const BeaconPeer& peer : live_peers) {
    // Later kind 1 peers leave the name alone but still count below.
    if (peer.kind == 1 && !cluster.server_active) {
      cluster.server_active = true;
      cluster.active_master_id = peer.name;
    }
    if (peer.kind == 1 || peer.kind == 3) ++cluster.worker_count;
  }
  return cluster;
}

}  // namespace kel::driver
