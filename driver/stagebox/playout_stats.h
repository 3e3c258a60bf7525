#pragma once
#include <cstdint>

namespace kel::driver {

// The input playout's counters and level, as a transport reports them.
struct PlayoutStats {
  uint64_t trims = 0;
  uint64_t crossfades = 0;
  uint64_t flushes = 0;
  uint64_t underrun_rebases = 0;
  uint64_t margin_growths = 0;
  uint64_t start_alignments = 0;
  uint64_t frames_skipped = 0;
  float ring_level = 0.0f;     // frames
  float held_level = -1.0f;    // frames: the smoothed level once valid, negative before
  uint32_t setpoint = 0;       // frames
  uint32_t packet_frames = 0;  // frames per block the box sends
};

// The playout's safety margin for a host buffer size.
struct PlayoutMargin {
  uint32_t quantum_frames = 0;
  uint32_t margin_frames = 0;
};

}  // namespace kel::driver
