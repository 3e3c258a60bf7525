#pragma once
// The product's devices in the audio server's device list.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio_hal_client.h"

namespace kel::driver {

struct CoreAudioDeviceInfo {
  bool running = false;          // the device runs somewhere
  std::string name;              // UTF-8
  uint32_t nominal_rate = 0;     // Hz, 0 when it cannot be read
  uint32_t input_channels = 0;
  uint32_t output_channels = 0;
};

// The devices whose name contains "Kelvane" (case-sensitive), in the server's order.
std::vector<CoreAudioDeviceInfo> kelvane_devices_of(const std::vector<platform::AudioHalDevice>& devices);
// The same from the live audio server; empty when the query fails.
std::vector<CoreAudioDeviceInfo> query_coreaudio_kelvane_devices();

}  // namespace kel::driver
