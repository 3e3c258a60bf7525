#pragma once
// Block accounting of the audio a bridge sends: which blocks arrived whole, which sequences were
// skipped, repeated or came late, and the stream's geometry.
#include <array>
#include <cstdint>

#include "common/wire/audio_datagram.h"

namespace kel::mixeremu {

struct InboundStreamCounts {
  uint64_t datagrams = 0;
  uint64_t blocks = 0;            // distinct blocks started
  uint64_t full_blocks = 0;       // closed with every slice of the block
  uint64_t partial_blocks = 0;    // closed with some slices absent (the bridge's send window, or loss)
  uint64_t missed_blocks = 0;     // sequences skipped by a forward step of 2..999
  uint64_t late_datagrams = 0;    // a sequence older than the block in collection (reordered)
  uint64_t duplicate_slices = 0;  // a slice of the block in collection seen again
  uint64_t resyncs = 0;           // a step of 1000 or more, or far back: the stream started again
  uint64_t timestamped = 0;       // datagrams with a timestamp
};

class InboundStream {
 public:
  static constexpr uint32_t kResyncDistance = 1000;

  // Counts one well-formed audio datagram.
  void add(const kel::driver::AudioDatagram& datagram);

  const InboundStreamCounts& counts() const { return counts_; }
  bool started() const { return started_; }
  uint32_t sequence() const { return sequence_; }
  uint16_t total_channels() const { return total_channels_; }
  uint16_t frames() const { return frames_; }
  uint16_t mtu() const { return mtu_; }
  uint32_t sample_rate() const { return sample_rate_; }

 private:
  void close_block();
  void open_block(uint32_t sequence, const kel::driver::AudioDatagram& datagram);

  InboundStreamCounts counts_;
  bool started_ = false;
  uint32_t sequence_ = 0;
  uint16_t total_channels_ = 0;
  uint16_t frames_ = 0;
  uint16_t mtu_ = 0;
  uint32_t sample_rate_ = 0;
  uint16_t width_ = 0;
  uint32_t slices_seen_ = 0;
  std::array<uint64_t, 4> seen_{};  // bit per slice index of the block in collection
};

}  // namespace kel::mixeremu
