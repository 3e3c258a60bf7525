#pragma once
#include <cstddef>
#include <cstdint>

#include "common/wire/stagebox_geometry.h"

namespace kel::driver {

// The most channels a stagebox device shows and its transport carries in each direction; a box
// with more plays its first channels.
inline constexpr uint32_t kMaxStageboxChannels = 64;

// n limited to kMaxStageboxChannels.
constexpr uint32_t capped_stagebox_channels(uint32_t n) { return n < kMaxStageboxChannels ? n : kMaxStageboxChannels; }

// The rate and channel counts a device runs with for an announced geometry.
struct EffectiveGeometry {
  uint32_t rate = 48000;
  uint32_t inputs = 18;
  uint32_t outputs = 14;
  bool operator==(const EffectiveGeometry&) const = default;
};

// The rate (48000 when none is announced) and the capped channel counts: the per-rate counts of
// that rate when its per-rate input count is set, else the overall counts, else 18 (14 from
// 88200 Hz) inputs and 14 outputs.
EffectiveGeometry effective_geometry(const StageboxGeometry& geometry);

// The nominal rates a device offers for a supported-rate mask and its current rate, ascending
// without repeats, into out; returns the count (1 to 3).
size_t stagebox_rate_list(uint8_t rate_mask, uint32_t rate, double out[3]);

}  // namespace kel::driver
