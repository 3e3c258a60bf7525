#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "driver/bridge/sample_ring.h"

namespace kel::driver {

// The reorder stage between the network and the receive ring: blocks are written with their
// sequence numbers, held in up to `depth` slots and released into the ring strictly in sequence
// order. A block that arrives `depth` or more ahead of the next one due declares the blocks
// before its window lost: each is played as silence of the last block's size, so playback keeps
// its timing. Sequence numbers compare in serial (wrap-around) arithmetic. A block far outside
// the window (kResyncDistance or more either way) is a stream discontinuity: once a second such
// block confirms it, the held blocks are played out and the buffer starts again at the new
// sequence, so a server restart or a large jump costs a block or two instead of the whole gap.
//
// write() and reset() run on one thread (the receive thread, under the bridge's jitter mutex)
// and never allocate; the counters and next_sequence() may be read from any thread.
class JitterBuffer {
 public:
  static constexpr uint32_t kMaxDepth = 64;
  // Distance in blocks from the next sequence beyond which a block is a discontinuity.
  static constexpr uint32_t kResyncDistance = 64;

  // Sizes depth slots of channels x jitter_frames samples (a slot never exceeds the ring); a depth
  // of 0 is taken as 1 and one above kMaxDepth as kMaxDepth. All slots empty, not primed.
  JitterBuffer(uint32_t channels, uint32_t jitter_frames, uint32_t depth);
  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;

  // Takes block `sequence` of count interleaved samples (cut to one slot) and releases into ring
  // every block, real or silence, that is now due.
  void write(uint32_t sequence, const float* samples, uint32_t count, SampleRing& ring);
  // Forgets every held block and the sequence: the next block written starts the stream again.
  void reset();

  uint32_t slot_samples() const { return slot_samples_; }
  uint32_t depth() const { return depth_; }
  bool primed() const { return primed_.load(std::memory_order_relaxed); }
  // The sequence released next (meaningful once primed).
  uint32_t next_sequence() const { return next_sequence_.load(std::memory_order_relaxed); }

  uint64_t blocks_in() const { return blocks_in_.load(std::memory_order_relaxed); }
  uint64_t blocks_out() const { return blocks_out_.load(std::memory_order_relaxed); }
  uint64_t silence_blocks() const { return silence_blocks_.load(std::memory_order_relaxed); }
  // Blocks dropped: late ones and discontinuity blocks not (yet) confirmed.
  uint64_t dropped_blocks() const { return dropped_blocks_.load(std::memory_order_relaxed); }
  // Times the buffer started again at a new sequence after a confirmed discontinuity.
  uint64_t resyncs() const { return resyncs_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    bool valid = false;
    uint32_t sequence = 0;
    uint32_t sample_count = 0;
  };

  float* slot_data(uint32_t index) { return samples_.data() + size_t(index) * slot_samples_; }
  // Signed distance of sequence from the next one due.
  int64_t distance(uint32_t sequence) const;
  // True when sequence confirms the pending discontinuity; otherwise makes it the pending one.
  bool confirm_discontinuity(uint32_t sequence);
  // Plays out every held block in order, without silence for the gaps between them.
  void flush_held(SampleRing& ring);
  // Releases the next block, or silence in its place, and advances past it.
  void advance(SampleRing& ring);
  // Releases held blocks for as long as the next one due is held.
  void release_in_order(SampleRing& ring);
  void set_next(uint32_t sequence) { next_sequence_.store(sequence, std::memory_order_relaxed); }

  const uint32_t slot_samples_;
  const uint32_t depth_;
  const int64_t resync_distance_;
  std::vector<Slot> slots_;
  std::vector<float> samples_;  // depth x slot_samples
  uint32_t next_index_ = 0;     // slot of the next sequence due
  uint32_t last_count_ = 0;
  bool have_candidate_ = false;
  uint32_t candidate_ = 0;

  std::atomic<uint32_t> next_sequence_{0};
  std::atomic<bool> primed_{false};
  std::atomic<uint64_t> blocks_in_{0};
  std::atomic<uint64_t> blocks_out_{0};
  std::atomic<uint64_t> silence_blocks_{0};
  std::atomic<uint64_t> dropped_blocks_{0};
  std::atomic<uint64_t> resyncs_{0};
};

}  // namespace kel::driver
