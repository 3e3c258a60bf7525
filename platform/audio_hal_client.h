#pragma once
// The panel's view of the audio server's device list. On this system the audio server is
// kel-hal-host, which answers the list on a local stream socket while it hosts a plug-in.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kel::platform {

struct AudioHalDevice {
  bool running = false;           // some client runs the device's IO
  std::string name;               // UTF-8
  uint32_t nominal_rate = 0;      // Hz, 0 when unknown
  uint32_t input_channels = 0;
  uint32_t output_channels = 0;
};

// Where the audio server answers its device list: KEL_HAL_CLIENTS_SOCKET when set and not empty,
// else kel_hal_clients.sock in the product's temporary folder.
std::string audio_hal_socket_path();

// One device per line: running (0 or 1), rate, inputs, outputs and the name, separated by tabs.
std::string format_audio_hal_devices(const std::vector<AudioHalDevice>& devices);
// The devices of a list text; lines that do not parse are skipped.
std::vector<AudioHalDevice> parse_audio_hal_devices(std::string_view text);

// The audio server's devices in its order: connects to the socket at path, accepts only a server
// of this user or root, and reads the list until the server closes, within timeout_ms and 64 KiB.
// Empty when nothing serves it or anything fails.
std::vector<AudioHalDevice> query_audio_hal_devices(const std::string& path, int timeout_ms = 200);

// True when a server of this user or root accepts a connection on the socket at path.
bool audio_hal_is_served(const std::string& path);

}  // namespace kel::platform
