// links: kel_bridge
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/bridge/network_bridge.h"
#include "driver/core/driver_log.h"
#include "tests/support/null_bridge_sockets.h"

// Hands arbitrary datagrams to a running bridge's receive path as if the mixer server (or, with the
// first byte's low bit set, a stranger) had sent them, then lets the service pass act on whatever
// control or name datagram got through, and reads the result back through the IO path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kel::driver;
  static NetworkBridge* bridge = [] {
    static char dir[] = "/tmp/kel_fuzz_bridge_XXXXXX";
    const std::string folder = ::mkdtemp(dir) != nullptr ? dir : "/tmp";
    std::atexit([] {
      for (const char* name : {"/node_uid", "/driver_config.json", "/driver.log"})
        ::unlink((std::string(dir) + name).c_str());
      ::rmdir(dir);
    });
    NetworkBridgeCollaborators c;
    c.sockets = std::make_shared<kel::test::NullBridgeSocketLayer>();
    c.rx_depth_path = folder + "/kel_rx_depth";
    c.node_uid_path = folder + "/node_uid";
    c.driver_config_path = folder + "/driver_config.json";
    c.serve_ipc = false;
    c.announce = false;
    c.threads = false;
    c.realtime = false;
    c.ptp.ptp_disabled = [] { return true; };
    c.interface_table = [](bool) { return std::shared_ptr<const kel::net::InterfaceTable>(); };
    c.peers = [] { return std::vector<kel::BeaconPeer>(); };
    DriverLog::Options log_options;
    log_options.path = folder + "/driver.log";
    log_options.start_writer = false;
    auto* b = new NetworkBridge(*new DriverLog(log_options), c);
    BridgeConfig config;
    config.server_ip = "10.0.0.4";
    config.channels = 16;
    config.beacon_port = 0;
    b->start(config);
    return b;
  }();
  if (size == 0) return 0;
  BridgeEndpoint from = bridge->server_endpoint();
  if (data[0] & 1) from.address ^= 0x01000000u;
  // Aligned copy, as the receive buffer is.
  std::vector<uint8_t> datagram(data + 1, data + size);
  bridge->handle_datagram(datagram.data(), datagram.size(), from, 0);
  bridge->run_service_pass();
  static std::vector<float> out(256 * 16);
  bridge->pull_audio(out.data(), 256, 16);
  return 0;
}
