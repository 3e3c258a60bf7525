#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "driver/stagebox/stagebox_input_playout.h"
#include "tests/driver/stagebox/playout_signal.h"

namespace kel::test {

// The audio server's side: one IO buffer, read cycle by cycle.
class FakeIo {
 public:
  FakeIo(uint32_t frames, uint32_t channels) : frames_(frames), channels_(channels), buffer_(size_t(frames) * channels) {}

  // Reads one cycle of frames (default: the IO size) after filling the buffer with a marker.
  size_t read(driver::StageboxInputPlayout& p, uint32_t frames = 0) {
    const uint32_t f = frames ? frames : frames_;
    std::fill(buffer_.begin(), buffer_.end(), kUntouched);
    return p.read_frames(buffer_.data(), f, channels_);
  }
  float at(size_t frame, uint32_t channel) const { return buffer_[frame * channels_ + channel]; }
  // The signal index of an output frame (-1 when it is not an unaltered signal frame).
  int64_t index(size_t frame) const { return playout_signal_index(at(frame, 0)); }
  // True when frames [from, to) carry consecutive signal frames on every channel.
  bool consecutive(size_t from, size_t to) const {
    for (size_t i = from; i < to; ++i) {
      const int64_t n = index(i);
      if (n < 0) return false;
      if (i > from && n != (index(i - 1) + 1) % 8192) return false;
      for (uint32_t c = 0; c < channels_; ++c)
        if (at(i, c) != playout_signal(uint64_t(n), c)) return false;
    }
    return true;
  }
  bool all_zero(size_t frames) const {
    for (size_t i = 0; i < frames * channels_; ++i)
      if (buffer_[i] != 0.0f) return false;
    return true;
  }
  uint32_t frames() const { return frames_; }
  uint32_t channels() const { return channels_; }

  static constexpr float kUntouched = -7.0f;

 private:
  uint32_t frames_;
  uint32_t channels_;
  std::vector<float> buffer_;
};

}  // namespace kel::test
