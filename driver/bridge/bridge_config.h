#pragma once
#include <cstdint>
#include <string>

namespace kel::driver {

// How the network bridge is started: where the mixer server is and the shape of the stream.
struct BridgeConfig {
  std::string server_ip = "127.0.0.1";
  bool server_address_given = false;
  uint16_t server_port = 6130;
  uint16_t local_port = 6131;
  uint32_t channels = 256;
  uint32_t sample_rate = 48000;
  uint32_t jitter_frames = 256;
  uint32_t block_frames = 64;
  uint16_t window_first = 0;
  uint16_t window_last = 0;
  uint32_t mtu = 1500;
  uint32_t channels_per_datagram = 8;
  uint32_t jitter_depth = 0;
  uint16_t beacon_port = 6163;
};

// One audio-server client of the main device.
struct BridgeClient {
  std::string name;
  int32_t pid = 0;
  uint32_t client_id = 0;
  bool io_running = false;
};

}  // namespace kel::driver
