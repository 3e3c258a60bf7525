#pragma once
#include <cstdint>

namespace kel::driver {

// Where the transmit thread takes its audio timestamps from. Mode 1 waits for clock_ready, mode 2
// stamps media_time without waiting, any other mode sends no timestamp.
struct TransmitClockSource {
  uint8_t timestamp_mode = 0;
  uint64_t (*media_time)(void* context) = nullptr;  // ns; null = none
  bool (*clock_ready)(void* context) = nullptr;     // null = never ready
  void* context = nullptr;
};

}  // namespace kel::driver
