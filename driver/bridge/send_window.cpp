/*
 * Decides whether a slice of channels is sent, either by its overlap with the window or by the
 * activity marks. Both public overloads hand the same template a way to read one mark, so plain
 * and atomic marks follow the same rules.
 */
#include "driver/bridge/send_window.h"

namespace kel::driver {
namespace {

template <class Read>
bool selects(const SendWindow& w, bool have_marks, Read read, uint16_t first_channel,
             uint16_t channels) {
  if (channels == 0) return false;
  const uint32_t first = first_channel;
  // Computed in 32 bits so the end cannot wrap: channel 65535 with 2 channels ends at 65536, not
  // 0.
  const uint32_t last = first + channels - 1;
  if (w.window_mode()) return first <= w.last && last >= w.first;
  if (!have_marks) return false;
  for (uint32_t i = first; i <= last && i < kHotChannelCount; ++i) {
    // Only the exact value 1 counts; other nonzero marks are quiet.
    if (read(i) == 1) return true;
  }
  return false;
}

}  // namespace

bool send_window_selects(const SendWindow& window, const uint8_t* hot_channels,
                         uint16_t first_channel, uint16_t channels) {
  return selects(
      window, hot_channels != nullptr, [&](uint32_t i) { return hot_channels[i]; }, first_channel,
      channels);
}

bool send_window_selects(const SendWindow& window, const std::atomic<uint8_t>* hot_channels,
                         uint16_t first_channel, uint16_t channels) {
  return selects(
      window, hot_channels != nullptr,
      [&](uint32_t i) { return hot_channels[i].load(std::memory_order_relaxed); }, first_channel,
      channels);
}

}  // namespace kel::driver
