#pragma once
// The box's side of the stagebox input benchmarks: consecutive 64-frame blocks cut into frame-major
// channel slices (as the MTU cuts them), pushed straight into an input playout as the transport's
// receive thread would. The slice payloads are made once, so feeding allocates nothing and costs only
// the pushes. The batched form hands the same datagrams over several per push.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "driver/stagebox/decoded_packet.h"
#include "driver/stagebox/stagebox_input_playout.h"

namespace kel::bench {

class BlockFeeder {
 public:
  static constexpr uint16_t kBlockFrames = 64;
  // The value of one sample of every block, by frame in the block and channel.
  using SampleValue = float (*)(uint32_t frame, uint32_t channel);

  // Slices of slice channels (all channels when 0); the first block carries first_sequence.
  BlockFeeder(uint16_t channels, uint16_t slice, uint32_t first_sequence, SampleValue value)
      : channels_(channels), sequence_(first_sequence) {
    if (slice == 0) slice = channels;
    for (uint32_t first = 0; first < channels_; first += slice) {
      const uint32_t w = std::min<uint32_t>(slice, channels_ - first);
      std::vector<float> payload(size_t(w) * kBlockFrames);
      for (uint32_t f = 0; f < kBlockFrames; ++f)
        for (uint32_t k = 0; k < w; ++k) payload[size_t(f) * w + k] = value(f, first + k);
      payloads_.push_back(std::move(payload));
    }
    batch_.reserve(payloads_.size() * (4096 / kBlockFrames));
  }

  // Pushes the next block, every slice of it.
  void send_block(kel::driver::StageboxInputPlayout& p) {
    uint32_t first = 0;
    for (const std::vector<float>& payload : payloads_) {
      p.push_packet(slice_packet(payload, first));
      first += uint32_t(payload.size() / kBlockFrames);
    }
    ++sequence_;
  }
  // Pushes whole blocks until at least frames frames have gone.
  void send_frames(kel::driver::StageboxInputPlayout& p, uint32_t frames) {
    for (uint32_t sent = 0; sent < frames; sent += kBlockFrames) send_block(p);
  }
  // The same datagrams as send_frames, handed over batch datagrams per push as the receive thread
  // hands over each received batch (allocates only when more than a cycle of 4096 frames is asked for).
  void send_frames_batched(kel::driver::StageboxInputPlayout& p, uint32_t frames, size_t batch) {
    batch_.clear();
    for (uint32_t sent = 0; sent < frames; sent += kBlockFrames) {
      uint32_t first = 0;
      for (const std::vector<float>& payload : payloads_) {
        batch_.push_back(slice_packet(payload, first));
        first += uint32_t(payload.size() / kBlockFrames);
      }
      ++sequence_;
    }
    for (size_t at = 0; at < batch_.size(); at += batch)
      p.push_packets(batch_.data() + at, std::min(batch, batch_.size() - at));
  }

 private:
  // The current block's slice of payload that starts at channel first.
  kel::net::DecodedPacket slice_packet(const std::vector<float>& payload, uint32_t first) const {
    kel::net::DecodedPacket d;
    d.sequence = sequence_;
    d.channels = uint16_t(payload.size() / kBlockFrames);
    d.total_channels = channels_;
    d.frames = kBlockFrames;
    d.first_channel = uint16_t(first);
    d.sample_rate = 48000;
    d.version = 2;
    d.flags = kel::net::DecodedPacket::kFlagFrameMajor;
    d.samples = payload.data();
    d.sample_count = payload.size();
    d.valid = true;
    return d;
  }

  uint16_t channels_;
  uint32_t sequence_;
  std::vector<std::vector<float>> payloads_;
  std::vector<kel::net::DecodedPacket> batch_;
};

}  // namespace kel::bench
