#pragma once
// When each capture block leaves: the box's sample clock, running skew_ppm fast (or slow) against
// the monotonic clock, completes a block of frames every frames / rate seconds; each block then
// leaves up to jitter_us later (never earlier, never before the block before it). The frame
// position keeps counting across rate changes.
#include <cstdint>

#include "tools/emu-support/seeded_random.h"

namespace kel::boxemu {

class CapturePacer {
 public:
  CapturePacer(uint16_t frames_per_block, double skew_ppm, uint32_t jitter_us, uint64_t seed);

  // Starts counting blocks at the given rate from now on; the first block is complete one block
  // period later. The frame position continues from where it stood.
  void restart(int64_t now_ns, uint32_t rate);
  // True when the next block's send time has come.
  bool due(int64_t now_ns) const { return running_ && now_ns >= next_due_ns_; }
  // Send time of the next block.
  int64_t next_due_ns() const { return next_due_ns_; }
  // Moves on to the following block (after the due one was sent or dropped).
  void advance();

  // First frame of the next block to send.
  uint64_t next_block_frame() const { return base_frame_ + blocks_ * frames_; }
  // The box's frame clock at now (frames completed since the clock began).
  uint64_t frame_position(int64_t now_ns) const;
  uint32_t rate() const { return rate_; }
  // Nanoseconds of one block on the box's clock.
  double block_ns() const { return block_ns_; }

 private:
  int64_t nominal_end_ns(uint64_t block) const;
  void schedule();

  const uint16_t frames_;
  const double speed_;  // 1 + skew_ppm / 1e6
  const uint32_t jitter_us_;
  emu::SeededRandom random_;
  bool running_ = false;
  uint32_t rate_ = 0;
  double block_ns_ = 0;
  int64_t anchor_ns_ = 0;
  uint64_t base_frame_ = 0;
  uint64_t blocks_ = 0;  // blocks since restart
  int64_t next_due_ns_ = 0;
  int64_t last_due_ns_ = 0;
};

}  // namespace kel::boxemu
