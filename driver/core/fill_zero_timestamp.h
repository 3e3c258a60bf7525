#pragma once
#include "driver/core/zero_timestamp_clock.h"
#include "platform/coreaudio/audio_types.h"

namespace kel::driver {

// Status of a zero-timestamp request whose clock has no usable frame duration.
constexpr OSStatus kZeroTimestampUnavailable = kAudioHardwareUnspecifiedError;

// Writes the clock's current zero timestamp to each non-null output, its host time moved back by
// host_offset_ns converted to host ticks (0: no move; an offset that is not finite or would carry
// the host time out of range is not applied). Returns kAudioHardwareNoError, or
// kZeroTimestampUnavailable with every output untouched when the clock cannot give a timestamp.
// Real-time safe: no allocation, no logging, only the clock's short lock.
OSStatus fill_zero_timestamp(ZeroTimestampClock& clock, Float64 host_offset_ns, Float64* sample_time,
                             UInt64* host_time, UInt64* seed);

}  // namespace kel::driver
