#pragma once
// Per-channel activity of the main device's output, kept per IO thread and handed to the network
// bridge every 1000 WriteMix calls: the bridge's activity marks (channels 0..127), and its send
// window narrowed to the highest active channel while the server sets no window of its own.
#include <cstdint>

namespace kel::driver {

class NetworkBridge;

struct ActivityMap {
  static constexpr uint32_t kChannels = 128;
  static constexpr uint64_t kPeriod = 1000;
  uint8_t marks[kChannels] = {};
  uint64_t calls = 0;
};

// The calling IO thread's map (thread-local; no lock, no allocation).
ActivityMap& activity_map();

// Marks the channels of frames x channels interleaved samples whose magnitude exceeds 1e-7 (at most
// the first 128 channels) and, on every 1000th call, publishes the marks to the bridge, marking its
// status dirty when a mark changed, then clears them. Real-time safe.
void note_output_activity(ActivityMap& map, NetworkBridge& bridge, const float* samples, uint32_t frames,
                          uint32_t channels);

}  // namespace kel::driver
