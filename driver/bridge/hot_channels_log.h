#pragma once
// The log line that names which channels of an IO buffer carry signal.
#include <array>
#include <cstddef>
#include <cstdint>

namespace kel::driver {

// A channel counts as hot when its peak over the buffer is above this.
inline constexpr float kHotChannelPeak = 0.004f;

// Bit j (word j / 64) set when channel j (0..255) is hot.
using HotChannelMask = std::array<uint64_t, 4>;

// The hot channels of interleaved samples of frames x nch (nch at most 256); empty for null
// samples or nch 0 or above 256. Never allocates.
HotChannelMask hot_channel_mask(const float* samples, uint32_t frames, uint32_t nch);

// Formats the hot-channel line for a mask into out (cut to size): "TAG hot(nch=N): 1,3" listing
// the 1-based hot channels, or "TAG hot: none (nch=N)". Returns the length written; 0 (and nothing
// written) when nch is 0 or above 256, out is null or size is 0. Never allocates.
size_t format_hot_channel_mask(char* out, size_t size, const char* tag, const HotChannelMask& mask, uint32_t nch);

// format_hot_channel_mask over the mask of the samples; 0 also when samples is null.
size_t format_hot_channels(char* out, size_t size, const char* tag, const float* samples, uint32_t frames,
                           uint32_t nch);

}  // namespace kel::driver
