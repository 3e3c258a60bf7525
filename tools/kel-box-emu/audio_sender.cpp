/*
 * Fills a planar block with the tone, overwrites the channels the loopback covers, and has
 * packetize_audio cut the result into datagrams built in a reused buffer. set_format has to come
 * first, because inputs_ starts at 0 and send_block then builds nothing.
 */
#include "tools/kel-box-emu/audio_sender.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/wire/audio_packetizer.h"

namespace kel::boxemu {

AudioSender::AudioSender(uint16_t frames, uint16_t mtu, double tone_hz, uint16_t max_inputs)
    : frames_(frames),
      mtu_(mtu),
      tone_hz_(tone_hz),
      max_inputs_(max_inputs),
      planar_(size_t(frames) * max_inputs, 0.0f),
      frame_(max_inputs, 0.0f),
      datagram_(kel::driver::kDatagramBufferSize) {}

void AudioSender::set_format(uint32_t rate, uint16_t inputs) {
  rate_ = rate;
  // planar_ and frame_ are sized for max_inputs_, so a larger count would run past them.
  inputs_ = std::min(inputs, max_inputs_);
}

// The frame wraps after 1000 s, which leaves no jump when the tone completes whole cycles in that
// time: 440 Hz makes 440,000.
float AudioSender::tone_at(uint64_t frame) const {
  if (tone_hz_ <= 0 || rate_ == 0) return 0.0f;
  // The phase is reduced before the sine so long runs keep their precision.
  const double cycles = std::fmod(double(frame % (uint64_t(rate_) * 1000)) * tone_hz_ / double(rate_), 1.0);
  return float(kToneLevel * std::sin(2.0 * std::numbers::pi * cycles));
}

size_t AudioSender::send_block(uint64_t first_frame, const LoopbackDelay* loopback, kel::driver::SendStep emit) {
  // Returning here uses up no sequence number.
  if (inputs_ == 0 || frames_ == 0) return 0;
  const size_t frames = frames_;
  for (size_t f = 0; f < frames; ++f) {
    const float tone = tone_at(first_frame + f);
    for (size_t c = 0; c < inputs_; ++c) planar_[c * frames + f] = tone;
  }
  if (loopback != nullptr) {
    const uint16_t looped = std::min(loopback->channels(), inputs_);
    for (size_t f = 0; f < frames; ++f) {
      // A frame the loopback does not deliver keeps its tone.
      if (!loopback->read(first_frame + f, frame_.data(), looped)) continue;
      for (size_t c = 0; c < looped; ++c) planar_[c * frames + f] = frame_[c];
    }
  }
  kel::driver::AudioBlockSource source;
  source.samples = planar_.data();
  source.layout = kel::driver::kLayoutPlanar;
  source.total_channels = inputs_;
  source.frames = frames_;
  source.mtu = mtu_;
  source.sequence = sequence_++;
  source.sample_rate = rate_;
  source.timestamp_ns = 0;
  source.extra_flags = 0;
  return kel::driver::packetize_audio(source, datagram_.data(), datagram_.size(), emit);
}

}  // namespace kel::boxemu
