#pragma once
#include <cstddef>
#include <cstdint>

namespace kel::driver {

// One read of the input playout while a start trace records (8 bytes).
struct StartTraceRecord {
  static constexpr uint8_t kSilence = 1u << 0;
  static constexpr uint8_t kAlign = 1u << 1;
  static constexpr uint8_t kRebase = 1u << 2;
  static constexpr uint8_t kSkip = 1u << 3;
  static constexpr uint8_t kCrossfade = 1u << 4;
  static constexpr uint8_t kFlush = 1u << 5;
  static constexpr uint8_t kShort = 1u << 6;
  static constexpr uint8_t kWait = 1u << 7;

  uint16_t avail = 0;     // ring level in frames at the start of the read, capped at 65535
  uint16_t level = 0;     // smoothed level before the read's update, rounded; 0 when not positive
  uint16_t setpoint = 0;  // target_low, capped at 65535
  uint8_t flags = 0;      // the paths the read took
  uint8_t reserved = 0;
};

static_assert(sizeof(StartTraceRecord) == 8);
static_assert(offsetof(StartTraceRecord, avail) == 0 && offsetof(StartTraceRecord, level) == 2 &&
              offsetof(StartTraceRecord, setpoint) == 4 && offsetof(StartTraceRecord, flags) == 6);

}  // namespace kel::driver
