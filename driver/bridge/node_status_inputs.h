#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver/bridge/bridge_config.h"
#include "driver/bridge/node_uid_file.h"
#include "common/build/build_stamp.h"

namespace kel::driver {

// The bridge state a node status datagram reports, gathered by the bridge for one build. Views
// and pointers must stay valid for the call.
struct NodeStatusInputs {
  uint64_t pull_count = 0;                 // successful host input reads so far
  std::string_view node_name;
  const BridgeClient* clients = nullptr;   // the client list in the order clients were added
  size_t client_count = 0;
  const uint8_t* hot_channels = nullptr;   // 256 entries, 1 = active; null = none active
  uint32_t channel_count = 0;
  uint16_t window_first = 0;               // the transmit thread's applied send window
  uint16_t window_last = 0;
  uint16_t server_tag = 0;
  uint16_t receive_port = 0;               // the configured local port
  uint32_t rx_target_ms = 0;

  bool verifier_active = false;
  bool verifier_locked = false;
  uint16_t verifier_channel = 0;
  uint64_t verifier_compared = 0;
  uint64_t verifier_mismatched = 0;
  uint64_t verifier_relocks = 0;
  int64_t verifier_last_realignment = 0;
  int64_t verifier_total_realignment = 0;

  NodeUid node_uid{};
  uint8_t uid_source = 0;
  std::string_view build = kBuildStamp;
};

}  // namespace kel::driver
