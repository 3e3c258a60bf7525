#pragma once
// Reassembles the host's playback: KEL2/KER1 channel slices into whole blocks (missing slices
// silent), following whatever block geometry the host sends, and counts what it sees.
#include <cstddef>
#include <cstdint>

#include "common/audio/block_assembler.h"
#include "common/wire/audio_datagram.h"

namespace kel::boxemu {

struct PlaybackCounts {
  uint64_t datagrams = 0;
  uint64_t malformed = 0;           // not a valid audio datagram, or a slice that fits no geometry
  uint64_t blocks_complete = 0;
  uint64_t blocks_incomplete = 0;   // handed out with slices missing
  uint64_t missing_slices = 0;
  uint64_t sequence_gaps = 0;       // blocks never seen at all
  uint64_t late_slices = 0;         // slices of a block already handed out
  uint64_t geometry_changes = 0;
  uint64_t rate_mismatches = 0;     // datagrams whose rate is not the box's
  uint64_t frames = 0;              // frames of every block handed out
  uint64_t nonsilent_blocks = 0;
  float peak = 0;                   // largest magnitude of any sample handed out
};

// The shape of the last datagram and the slice width of the blocks being assembled.
struct PlaybackShape {
  uint16_t total_channels = 0;
  uint16_t slice_channels = 0;
  uint16_t frames = 0;
  uint32_t rate = 0;
  uint8_t flags = 0;
  uint16_t sender_mtu = 0;
};

// A block handed out: frames frames of channels samples each, frame-major; valid until the next push.
struct PlaybackBlock {
  uint32_t sequence = 0;
  const float* samples = nullptr;
  uint16_t frames = 0;
  uint16_t channels = 0;
};

class PlaybackReceiver {
 public:
  PlaybackReceiver();

  // Takes one datagram (already known to carry the audio magic); calls on_block for each block it
  // completes or flushes. box_rate is the box's present rate, for the mismatch count.
  template <typename OnBlock>
  void push(const uint8_t* data, size_t length, uint32_t box_rate, OnBlock&& on_block) {
    kel::driver::BlockPushResult results[2];
    const size_t n = push_datagram(data, length, box_rate, results);
    for (size_t i = 0; i < n; ++i) on_block(take(results[i]));
  }

  // Forgets the block in collection (after a rate switch).
  void reset();

  const PlaybackCounts& counts() const { return counts_; }
  const PlaybackShape& shape() const { return shape_; }

 private:
  size_t push_datagram(const uint8_t* data, size_t length, uint32_t box_rate, kel::driver::BlockPushResult* out);
  bool configure_for(const kel::driver::AudioDatagram& d);
  PlaybackBlock take(const kel::driver::BlockPushResult& r);

  kel::driver::BlockAssembler assembler_;
  PlaybackCounts counts_;
  PlaybackShape shape_;
  bool have_block_ = false;
  uint32_t last_block_ = 0;
};

}  // namespace kel::boxemu
