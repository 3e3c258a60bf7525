/*
 * Keeps a copy of the last written output block and builds gap filler from it by mirroring, so the
 * filler does not jump at its turning points. For a gap, fill_chunk() is called with a rising
 * done, then finish_gap() stores the length; the next block must pass fade_in_after_gap() before
 * remember() overwrites the block the pattern comes from.
 */
#include "driver/stagebox/output_gap_concealer.h"

#include <cstring>

namespace kel::driver {

OutputGapConcealer::OutputGapConcealer()
    : last_block_(new float[kBlockSamples]()), scratch_(new float[kBlockSamples]()) {}

void OutputGapConcealer::remember(const float* block, size_t frames, uint32_t channels) {
  if (block == nullptr || channels == 0 || frames == 0 || frames * channels > kBlockSamples) {
    last_frames_ = 0;
    return;
  }
  std::memcpy(last_block_.get(), block, frames * channels * sizeof(float));
  last_channels_ = channels;
  last_frames_ = uint32_t(frames);
}

float* OutputGapConcealer::remember_in_place(size_t frames, uint32_t channels) {
  if (channels == 0 || frames == 0 || frames * channels > kBlockSamples) {
    last_frames_ = 0;
    return nullptr;
  }
  last_channels_ = channels;
  last_frames_ = uint32_t(frames);
  return last_block_.get();
}

uint32_t OutputGapConcealer::mirrored_frame(uint64_t j) const {
  const uint64_t l = last_frames_;
  if (l == 0) return 0;
  // With 4 frames kept, j = 0 to 7 gives 3 2 1 0 0 1 2 3, and j = 8 starts over at 3.
  const uint64_t p = j % (2 * l);
  return uint32_t(p < l ? l - 1 - p : p - l);
}

const float* OutputGapConcealer::fill_chunk(size_t done, size_t k, uint32_t channels, bool use_last) {
  if (channels == 0 || k * channels > kBlockSamples) return scratch_.get();
  if (!use_last || last_frames_ == 0 || last_channels_ != channels) {
    // A block of another channel count would be misread as interleaved frames, so it yields
    // silence too.
    std::memset(scratch_.get(), 0, k * channels * sizeof(float));
    return scratch_.get();
  }
  for (size_t i = 0; i < k; ++i) {
    const uint32_t m = mirrored_frame(done + i);
    std::memcpy(scratch_.get() + i * channels, last_block_.get() + size_t(m) * channels, channels * sizeof(float));
  }
  return scratch_.get();
}

void OutputGapConcealer::fade_in_after_gap(float* block, size_t frames, uint32_t channels) {
  if (!crossfade_pending_) return;
  // Cleared before the channel check, so a mismatch drops the fade instead of leaving it for a
  // later block.
  crossfade_pending_ = false;
  if (can_repeat(channels)) crossfade_into_block(block, frames, channels);
}

void OutputGapConcealer::crossfade_into_block(float* block, size_t frames, uint32_t channels) const {
  if (block == nullptr || last_frames_ == 0 || channels == 0) return;
  const size_t n = frames < kCrossfadeFrames ? frames : kCrossfadeFrames;
  for (size_t k = 0; k < n; ++k) {
    // Over 16 frames the block's weight runs from 1/17 to 16/17, while the pattern continues at
    // frame gap_frames_ + k, where the filler stopped.
    const float w = float(k + 1) / float(n + 1);
    const uint32_t m = mirrored_frame(uint64_t(gap_frames_) + k);
    float* dst = block + k * channels;
    const float* from = last_block_.get() + size_t(m) * channels;
    for (uint32_t c = 0; c < channels; ++c) dst[c] = dst[c] * w + from[c] * (1.0f - w);
  }
}

}  // namespace kel::driver
