#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace kel::driver {

// One line of the IO path's thinned-out trace, noted on an IO thread and written to the driver log
// later by the main queue.
struct IoTraceRecord {
  enum class Kind : uint8_t {
    kDoIo,               // DoIO[n]: the call's arguments
    kWriteMixDiscarded,  // IO[n] WriteMix without a running bridge
    kReadInputSilence,   // IO[n] ReadInput without a running bridge
    kWriteMixOk,         // IO[n] WriteMix handed to the bridge, with the first eight channel peaks
    kReadInputOk,        // IO[n] ReadInput filled by the bridge
    kReadInputPullFailed,  // IO[n] ReadInput the bridge could not fill
    kHotChannels,        // the hot channels of a buffer (TX for WriteMix, RX for ReadInput)
  };

  Kind kind = Kind::kDoIo;
  uint64_t number = 0;
  uint32_t device = 0;
  uint32_t stream = 0;
  uint32_t client = 0;
  uint32_t operation = 0;
  uint32_t frames = 0;
  const void* main_buffer = nullptr;
  const void* secondary_buffer = nullptr;
  uint32_t channels = 0;               // kWriteMixOk, kHotChannels
  float peaks[8] = {};                 // kWriteMixOk: channels 0..7, 0 beyond the count
  bool transmit = false;               // kHotChannels: TX (true) or RX
  std::array<uint64_t, 4> hot_mask{};  // kHotChannels: bit j = channel j

  // The log line of the record, cut to size; returns its length.
  size_t format(char* out, size_t size) const;
};

}  // namespace kel::driver
