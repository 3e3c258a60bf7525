/*
 * Computes send times for capture blocks from an anchor instant and a count of blocks since then.
 * restart sets the anchor and advance steps the count; both lead to schedule, which draws new
 * jitter for the next block.
 */
#include "tools/kel-box-emu/capture_pacer.h"

#include <algorithm>
#include <cmath>

namespace kel::boxemu {

CapturePacer::CapturePacer(uint16_t frames_per_block, double skew_ppm, uint32_t jitter_us, uint64_t seed)
    : frames_(frames_per_block), speed_(1.0 + skew_ppm * 1e-6), jitter_us_(jitter_us), random_(seed ^ 0x5A5A5A5Aull) {}

void CapturePacer::restart(int64_t now_ns, uint32_t rate) {
  // This must come before blocks_ is zeroed: it moves the frames counted so far into the base, so
  // numbering continues at the new rate.
  if (running_) base_frame_ = next_block_frame();
  running_ = rate != 0 && frames_ != 0;
  rate_ = rate;
  block_ns_ = running_ ? double(frames_) * 1e9 / (double(rate) * speed_) : 0;
  anchor_ns_ = now_ns;
  blocks_ = 0;
  last_due_ns_ = now_ns;
  schedule();
}

int64_t CapturePacer::nominal_end_ns(uint64_t block) const {
  // Multiplying from the anchor keeps rounding errors from adding up block by block.
  return anchor_ns_ + int64_t(std::llround(double(block + 1) * block_ns_));
}

void CapturePacer::schedule() {
  if (!running_) return;
  const int64_t jitter = int64_t(random_.up_to(jitter_us_)) * 1000;
  next_due_ns_ = std::max(nominal_end_ns(blocks_) + jitter, last_due_ns_);
}

void CapturePacer::advance() {
  if (!running_) return;
  last_due_ns_ = next_due_ns_;
  ++blocks_;
  schedule();
}

uint64_t CapturePacer::frame_position(int64_t now_ns) const {
  if (!running_ || now_ns <= anchor_ns_) return base_frame_;
  const double elapsed = double(now_ns - anchor_ns_);
  return base_frame_ + uint64_t(elapsed * double(rate_) * speed_ / 1e9);
}

}  // namespace kel::boxemu
