/*
 * Reduces the audio server's device list to the product's own entries; the live query only feeds
 * the filter.
 */
#include "observation/coreaudio_device_query.h"

namespace kel::driver {

std::vector<CoreAudioDeviceInfo> kelvane_devices_of(const std::vector<platform::AudioHalDevice>& devices) {
  std::vector<CoreAudioDeviceInfo> out;
  for (const platform::AudioHalDevice& d : devices) {
    if (d.name.find("Kelvane") == std::string::npos) continue;
    // Filled by position, so this order must follow the field order of CoreAudioDeviceInfo.
    out.push_back({d.running, d.name, d.nominal_rate, d.input_channels, d.output_channels});
  }
  return out;
}

std::vector<CoreAudioDeviceInfo> query_coreaudio_kelvane_devices() {
  return kelvane_devices_of(platform::query_audio_hal_devices(platform::audio_hal_socket_path()));
}

}  // namespace kel::driver
