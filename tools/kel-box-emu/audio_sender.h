#pragma once
// Builds the box's capture blocks (a tone, and the looped-back playback on the channels the
// loopback covers) and cuts them into frame-major KEL2 channel slices for the box's MTU.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/wire/send_step.h"
#include "tools/kel-box-emu/loopback_delay.h"

namespace kel::boxemu {

class AudioSender {
 public:
  static constexpr float kToneLevel = 0.25f;

  // Room for blocks of up to max_inputs channels of frames frames; allocates everything now.
  AudioSender(uint16_t frames, uint16_t mtu, double tone_hz, uint16_t max_inputs);

  // The rate and channel count of the following blocks.
  void set_format(uint32_t rate, uint16_t inputs);
  // Builds the block that starts at the box's frame first_frame with the next sequence number and
  // hands its datagrams to emit; returns how many it built (0 when none fits).
  size_t send_block(uint64_t first_frame, const LoopbackDelay* loopback, kel::driver::SendStep emit);
  // Uses up a sequence number for a block nobody receives.
  void skip_block() { ++sequence_; }

  uint32_t next_sequence() const { return sequence_; }
  uint16_t inputs() const { return inputs_; }
  uint32_t rate() const { return rate_; }
  uint16_t frames() const { return frames_; }
  // Sample of the tone at a frame position (0 when the tone is off).
  float tone_at(uint64_t frame) const;

 private:
  const uint16_t frames_;
  const uint16_t mtu_;
  const double tone_hz_;
  const uint16_t max_inputs_;
  uint32_t rate_ = 48000;
  uint16_t inputs_ = 0;
  uint32_t sequence_ = 0;
  std::vector<float> planar_;    // inputs x frames, channel after channel
  std::vector<float> frame_;     // one looped-back frame
  std::vector<uint8_t> datagram_;
};

}  // namespace kel::boxemu
