#pragma once
// Loops the host's playback back into the capture: frames that arrive when the box's frame clock
// stands at p come out in the capture at p + delay, in arrival order. Playback that drifts more
// than a tolerance away from that place is put back onto it (a resync). Every slot remembers the
// frame position it holds, so a capture frame nobody wrote reads as absent.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kel::boxemu {

class LoopbackDelay {
 public:
  // Room for delays up to max_delay_frames of up to channels channels; allocates everything now.
  LoopbackDelay(uint16_t channels, uint64_t max_delay_frames);

  // Sets the delay (at most the maximum given to the constructor) and forgets what was written.
  void set_delay_frames(uint64_t delay_frames);
  // Forgets what was written.
  void reset();

  // Writes a frame-major block (src_channels samples per frame) that arrived at now_frame; the
  // first min(src_channels, channels) channels are kept.
  void write(uint64_t now_frame, const float* block, uint16_t frames, uint16_t src_channels);
  // Copies frame p's first min(channels, out_channels) samples to out; false (out untouched) when
  // no playback frame is held for p.
  bool read(uint64_t frame, float* out, uint16_t out_channels) const;

  uint16_t channels() const { return channels_; }
  uint64_t delay_frames() const { return delay_; }
  uint64_t tolerance_frames() const;
  uint64_t frames_written() const { return frames_written_; }
  uint64_t resyncs() const { return resyncs_; }

 private:
  const uint16_t channels_;
  const uint64_t max_delay_;
  const size_t capacity_;  // frames; a power of two
  std::vector<float> samples_;
  std::vector<uint64_t> stamps_;  // frame position + 1 held by each slot; 0 = nothing
  uint64_t delay_ = 0;
  bool have_head_ = false;
  uint64_t head_ = 0;
  uint64_t frames_written_ = 0;
  uint64_t resyncs_ = 0;
};

}  // namespace kel::boxemu
