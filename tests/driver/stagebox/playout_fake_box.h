#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "driver/stagebox/decoded_packet.h"
#include "driver/stagebox/stagebox_input_playout.h"
#include "tests/driver/stagebox/playout_signal.h"

namespace kel::test {

// A stagebox sending consecutive blocks of the test signal as channel slices, as its MTU dictates.
// Buffers are sized once, so sending allocates nothing.
class FakeBox {
 public:
  FakeBox(uint16_t channels, uint16_t frames, uint16_t slice, uint32_t first_sequence = 100)
      : channels_(channels), frames_(frames), slice_(slice ? slice : channels), sequence_(first_sequence),
        payload_(size_t(std::max<uint16_t>(slice_, 1)) * frames) {}

  // Sends the next block; slices whose bit is set in skip_mask (slice i = bit i) are lost. Returns
  // whether any push reported a write.
  bool send_block(driver::StageboxInputPlayout& p, uint64_t skip_mask = 0, bool frame_major = true) {
    bool wrote = false;
    uint32_t index = 0;
    for (uint32_t first = 0; first < channels_; first += slice_, ++index) {
      const uint16_t w = uint16_t(std::min<uint32_t>(slice_, channels_ - first));
      if (index < 64 && (skip_mask >> index) & 1u) continue;
      for (uint32_t f = 0; f < frames_; ++f)
        for (uint32_t k = 0; k < w; ++k) {
          const float v = playout_signal(next_frame_ + f, first + k);
          if (frame_major)
            payload_[size_t(f) * w + k] = v;
          else
            payload_[size_t(k) * frames_ + f] = v;
        }
      net::DecodedPacket d;
      d.sequence = sequence_;
      d.channels = w;
      d.total_channels = channels_;
      d.frames = frames_;
      d.first_channel = uint16_t(first);
      d.sample_rate = 48000;
      d.version = 2;
      d.flags = frame_major ? net::DecodedPacket::kFlagFrameMajor : 0;
      d.samples = payload_.data();
      d.sample_count = uint64_t(w) * frames_;
      d.valid = true;
      wrote = p.push_packet(d) || wrote;
    }
    advance();
    return wrote;
  }
  // Sends blocks until at least frames frames went out since the call; returns the blocks sent.
  uint32_t send_frames(driver::StageboxInputPlayout& p, uint64_t frames) {
    uint32_t blocks = 0;
    for (uint64_t sent = 0; sent < frames; sent += frames_, ++blocks) send_block(p);
    return blocks;
  }
  // A block lost on the way: nothing arrives for it.
  void lose_block() { advance(); }

  uint32_t sequence() const { return sequence_; }
  uint64_t next_frame() const { return next_frame_; }
  uint16_t frames() const { return frames_; }

 private:
  void advance() {
    ++sequence_;
    next_frame_ += frames_;
  }

  uint16_t channels_;
  uint16_t frames_;
  uint16_t slice_;
  uint32_t sequence_;
  uint64_t next_frame_ = 0;
  std::vector<float> payload_;
};

}  // namespace kel::test
