#pragma once
// Shared by the bridge benchmarks: a started bridge on sockets that only count, toward a server on
// this host (no resampling, no PTP), with its files and its log in a scratch folder of its own.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "driver/bridge/network_bridge.h"
#include "driver/core/driver_log.h"
#include "tests/support/null_bridge_sockets.h"

namespace kel::bench {

// A folder below the working directory, removed with the bridge's files at the end.
struct BridgeScratchFolder {
  std::string path;
  bool made = false;
  BridgeScratchFolder() {
    char name[] = "bench-bridge-XXXXXX";
    made = ::mkdtemp(name) != nullptr;
    path = made ? name : ".";
  }
  // Everything the bridge and its log wrote goes with the folder (the log keeps a lifecycle file
  // beside itself), never the working directory itself.
  ~BridgeScratchFolder() {
    std::error_code ec;
    if (made) std::filesystem::remove_all(path, ec);
  }
};

// threads false: manual mode, the benchmark drives the passes itself.
struct BridgeBenchRig {
  BridgeScratchFolder scratch;
  std::shared_ptr<kel::test::NullBridgeSocketLayer> sockets = std::make_shared<kel::test::NullBridgeSocketLayer>();
  std::unique_ptr<driver::DriverLog> log;
  std::unique_ptr<driver::NetworkBridge> bridge;

  // layer: the socket layer the bridge uses instead of sockets (which then stays unused).
  BridgeBenchRig(uint32_t channels, uint32_t block_frames, bool threads,
                 std::shared_ptr<driver::IBridgeSocketLayer> layer = nullptr) {
    driver::DriverLog::Options o;
    o.path = scratch.path + "/driver.log";
    o.start_writer = false;
    log = std::make_unique<driver::DriverLog>(o);
    driver::NetworkBridgeCollaborators c;
    c.sockets = layer ? layer : sockets;
    c.rx_depth_path = scratch.path + "/kel_rx_depth";
    c.node_uid_path = scratch.path + "/node_uid";
    c.driver_config_path = scratch.path + "/driver_config.json";
    c.serve_ipc = false;
    c.announce = false;
    c.ptp.ptp_disabled = [] { return true; };
    c.peers = [] { return std::vector<kel::BeaconPeer>{}; };
    c.threads = threads;
    c.realtime = false;
    bridge = std::make_unique<driver::NetworkBridge>(*log, c);
    driver::BridgeConfig config;
    config.channels = channels;
    config.block_frames = block_frames;
    config.jitter_frames = block_frames;
    config.beacon_port = 0;
    if (!bridge->start(config)) std::abort();
    if (!threads) bridge->run_service_pass();  // the first status and target check go out before timing
  }
  ~BridgeBenchRig() { bridge->stop(); }
};

}  // namespace kel::bench
