#pragma once
#include <cstdint>

namespace kel::driver {

// One record of a transport flight recorder stream (rx, io or tx).
struct FlightRecord {
  static constexpr uint16_t kFlagShortWrite = 4;  // fewer frames accepted than offered

  int64_t mono_ns = 0;      // steady clock
  uint64_t epoch = 0;       // generation of the buffer the record concerns
  int64_t headroom_ns = 0;  // no producer fills it
  uint32_t frames = 0;
  uint32_t queued_frames = 0;
  uint32_t seq = 0;  // no producer fills it
  uint16_t flags = 0;
};

}  // namespace kel::driver
