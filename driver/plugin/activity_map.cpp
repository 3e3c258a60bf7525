/*
 * Gathers which output channels carried sound over many calls and reports them to the bridge in
 * one batch. Each thread collects into its own map, so marking needs no lock.
 */
#include "driver/plugin/activity_map.h"

#include <algorithm>
#include <cmath>

#include "driver/bridge/network_bridge.h"

namespace kel::driver {

ActivityMap& activity_map() {
  thread_local ActivityMap map;
  return map;
}

void note_output_activity(ActivityMap& map, NetworkBridge& bridge, const float* samples, uint32_t frames,
                          uint32_t channels) {
  const uint32_t m = std::min(channels, ActivityMap::kChannels);
  if (samples != nullptr) {
    for (uint32_t f = 0; f < frames; ++f) {
      const float* frame = samples + size_t(f) * channels;
      for (uint32_t i = 0; i < m; ++i)
        if (std::fabs(frame[i]) > 1e-7f) map.marks[i] = 1;
    }
  }
  // Calls 1 to 999 stop here; the 1000th goes on and restarts the count, even when there are no
  // channels to report.
  if (++map.calls <= ActivityMap::kPeriod - 1) return;
  map.calls = 0;
  if (m == 0) return;
  int highest = -1;
  for (uint32_t i = 0; i < m; ++i) {
    if (bridge.set_hot_channel(i, map.marks[i])) bridge.mark_status_dirty();
    if (map.marks[i] != 0) highest = int(i);
    map.marks[i] = 0;
  }
  // When all channels were silent, highest stays -1 and the send window is left as it was.
  if (highest >= 0 && !bridge.server_window()) bridge.set_send_window(0, uint32_t(highest));
}

}  // namespace kel::driver
