/*
 * Finds the channels whose peak exceeds a threshold and prints their numbers as one log line. The
 * scan yields a bit mask and the formatter works from that mask alone, so a mask can be taken
 * first and turned into text later.
 */
#include "driver/bridge/hot_channels_log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kel::driver {
namespace {

constexpr size_t kListSize = 512;
// A further entry takes at most 4 characters, as in ",256", so one begun at 495 ends by 499,
// inside the 512 bytes. Hot channels past the limit are left out of the list.
constexpr size_t kListLimit = 495;

bool is_hot(const HotChannelMask& mask, uint32_t j) { return (mask[j / 64] >> (j % 64)) & 1u; }

}  // namespace

HotChannelMask hot_channel_mask(const float* samples, uint32_t frames, uint32_t nch) {
  HotChannelMask mask{};
  if (samples == nullptr || nch == 0 || nch > 256) return mask;
  for (uint32_t j = 0; j < nch; ++j) {
    float peak = 0.0f;
    // A NaN sample leaves peak unchanged, because std::max keeps its first argument when the
    // comparison is false.
    for (uint32_t f = 0; f < frames; ++f) peak = std::max(peak, std::fabs(samples[size_t(f) * nch + j]));
    if (peak > kHotChannelPeak) mask[j / 64] |= uint64_t{1} << (j % 64);
  }
  return mask;
}

size_t format_hot_channel_mask(char* out, size_t size, const char* tag, const HotChannelMask& mask, uint32_t nch) {
  if (out == nullptr || size == 0 || nch == 0 || nch > 256) return 0;
  if (tag == nullptr) tag = "";
  char list[kListSize];
  size_t used = 0;
  list[0] = '\0';
  bool any = false;
  for (uint32_t j = 0; j < nch; ++j) {
    if (!is_hot(mask, j) || used > kListLimit) continue;
    const int n = std::snprintf(list + used, kListSize - used, "%s%u", any ? "," : "", j + 1);
    any = true;
    if (n > 0) used = std::min(kListSize - 1, used + size_t(n));
  }
  const int n = any ? std::snprintf(out, size, "%s hot(nch=%u): %s", tag, nch, list)
                    : std::snprintf(out, size, "%s hot: none (nch=%u)", tag, nch);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  // snprintf returns the length the whole line would need; a cut line holds size - 1 characters
  // plus the terminator.
  return size_t(n) < size ? size_t(n) : size - 1;
}

size_t format_hot_channels(char* out, size_t size, const char* tag, const float* samples, uint32_t frames,
                           uint32_t nch) {
  if (samples == nullptr) return 0;
  return format_hot_channel_mask(out, size, tag, hot_channel_mask(samples, frames, nch), nch);
}

}  // namespace kel::driver
