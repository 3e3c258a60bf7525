#pragma once
#include <cstdint>

namespace kel::driver {

// Frames per audio packet for an IO buffer size: the buffer size itself within 16..128, 64 above, 32 below.
constexpr uint32_t packet_frames_for(uint32_t buffer_frames) {
  if (buffer_frames < 16) return 32;
  if (buffer_frames > 128) return 64;
  return buffer_frames;
}

}  // namespace kel::driver
