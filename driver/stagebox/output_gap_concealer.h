#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kel::driver {

// Conceals output IO cycles the audio server skipped: it remembers the last block written and fills
// a gap with that block played backwards from its end, then forwards, and so on; the next written
// block fades in from where the pattern stopped over at most 16 frames. Used only on the IO thread;
// allocates only in the constructor.
class OutputGapConcealer {
 public:
  static constexpr size_t kBlockSamples = 8192;
  static constexpr uint32_t kCrossfadeFrames = 16;

  OutputGapConcealer();
  OutputGapConcealer(const OutputGapConcealer&) = delete;
  OutputGapConcealer& operator=(const OutputGapConcealer&) = delete;

  // Remembers a written block when it fits 8192 samples; forgets the last block otherwise.
  void remember(const float* block, size_t frames, uint32_t channels);
  // As remember(), for a block the caller copies in itself: where its frames x channels samples go,
  // or nullptr (the last block forgotten) when they do not fit 8192 samples.
  float* remember_in_place(size_t frames, uint32_t channels);
  // True when a remembered block of this channel count exists.
  bool can_repeat(uint32_t channels) const { return last_frames_ != 0 && last_channels_ == channels; }

  // The scratch block of concealment frames done .. done + k - 1 (k x channels samples, k x channels
  // at most 8192): the mirrored last block with use_last, else silence.
  const float* fill_chunk(size_t done, size_t k, uint32_t channels, bool use_last);
  // Notes a finished concealment of frames frames (the next block is faded in when use_last).
  void finish_gap(uint32_t frames, bool use_last) {
    gap_frames_ = frames;
    crossfade_pending_ = use_last;
  }
  // Before a block is remembered: fades it in from the concealment pattern when one is pending and
  // the channel count matches; clears the pending fade either way.
  void fade_in_after_gap(float* block, size_t frames, uint32_t channels);
  // Blends the first min(frames, 16) frames of block from the pattern into the block (weights
  // (k + 1) / (n + 1) for the block).
  void crossfade_into_block(float* block, size_t frames, uint32_t channels) const;

  bool crossfade_pending() const { return crossfade_pending_; }
  uint32_t last_frames() const { return last_frames_; }
  uint32_t last_channels() const { return last_channels_; }
  uint32_t gap_frames() const { return gap_frames_; }
  // Frame m of the last block that concealment frame j repeats.
  uint32_t mirrored_frame(uint64_t j) const;

 private:
  std::unique_ptr<float[]> last_block_;
  std::unique_ptr<float[]> scratch_;
  uint32_t last_frames_ = 0;
  uint32_t last_channels_ = 0;
  uint32_t gap_frames_ = 0;
  bool crossfade_pending_ = false;
};

}  // namespace kel::driver
