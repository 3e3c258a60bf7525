#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kel::driver {

// Number of activity marks the bridge keeps, one per channel.
inline constexpr size_t kHotChannelCount = 256;

// The bridge's send window as one published 64-bit word: server_tag in bits 0-15, channel_base
// in 16-31, first in 32-47, last in 48-63.
struct SendWindow {
  uint16_t server_tag = 0;
  uint16_t channel_base = 0;
  uint16_t first = 0;
  uint16_t last = 0;

  // Unpacks the published word.
  static SendWindow from_word(uint64_t word) {
    return SendWindow{uint16_t(word), uint16_t(word >> 16), uint16_t(word >> 32),
                      uint16_t(word >> 48)};
  }
  // Packs the four fields into the published word.
  uint64_t word() const {
    return uint64_t{server_tag} | (uint64_t{channel_base} << 16) | (uint64_t{first} << 32) |
           (uint64_t{last} << 48);
  }
  // True when the window selects a channel range (last > first); else activity decides.
  bool window_mode() const { return last > first; }
};

// Whether the bridge sends the slice [first_channel, first_channel + channels): in window mode
// when the slice overlaps [first, last]; otherwise when any of its channels below 256 is marked 1
// in hot_channels (256 marks; null counts as all quiet). False for an empty slice.
bool send_window_selects(const SendWindow& window, const uint8_t* hot_channels,
                         uint16_t first_channel, uint16_t channels);
// The same for activity marks kept as atomics (read relaxed).
bool send_window_selects(const SendWindow& window, const std::atomic<uint8_t>* hot_channels,
                         uint16_t first_channel, uint16_t channels);

}  // namespace kel::driver
