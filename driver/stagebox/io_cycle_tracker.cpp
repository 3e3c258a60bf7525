/*
 * Compares each call's sample time with the end of the previous call: an equal start time
 * continues a split cycle, a jump ahead may count as skipped cycles, and accepted sizes go to
 * IoSizeLearning. The cycle state belongs to the calling thread; the atomics carry results out and
 * the reset request in.
 */
#include "driver/stagebox/io_cycle_tracker.h"

#include <cmath>

#include "driver/stagebox/io_size_learning.h"

namespace kel::driver {

void IoCycleTracker::learn(uint32_t size) {
  uint32_t learned = learned_frames_.load(std::memory_order_relaxed);
  if (IoSizeLearning::see(size, learned != 0, &learned, &candidate_frames_) == IoSizeLearning::Step::kAdopted) {
    learned_frames_.store(learned, std::memory_order_relaxed);
  }
}

uint32_t IoCycleTracker::observe(uint32_t frames, double sample_time) {
  if (reset_requested_.exchange(false, std::memory_order_acquire)) {
    valid_ = false;
    same_cycle_ = false;
    last_time_ = 0;
    cycle_frames_ = 0;
    candidate_frames_ = 0;
  }
  // Sample times beyond 2^62 cannot be a real timeline and would overflow the arithmetic below.
  if (!(sample_time >= 0.0) || sample_time >= 4.6e18 || frames == 0) {
    valid_ = false;
    same_cycle_ = false;
    cycle_frames_ = 0;
    return 0;
  }
  const int64_t t = std::llround(sample_time);
  if (valid_ && t == last_time_) {
    same_cycle_ = true;
    cycle_frames_ += frames;
    next_time_ += frames;
    learn(cycle_frames_);
    return 0;
  }

  same_cycle_ = false;
  last_time_ = t;
  cycle_frames_ = frames;
  learn(frames);

  uint32_t skipped = 0;
  if (valid_) {
    // A jump counts only from one to four buffers. After 512 frames at 1000 the next start is
    // 1512, so a call at 2600 gives d = 1088 and 1024 skipped frames, two whole buffers of 512.
    const int64_t d = t - next_time_;
    const uint32_t learned = learned_frames_.load(std::memory_order_relaxed);
    const int64_t b = int64_t(frames > learned ? frames : learned);
    if (d > 0 && d <= 4 * b && d >= b) {
      skipped = uint32_t(d - d % b);
      gap_events_.fetch_add(1, std::memory_order_relaxed);
      skipped_frames_.fetch_add(skipped, std::memory_order_relaxed);
    }
  }
  next_time_ = t + frames;
  valid_ = true;
  return skipped;
}

}  // namespace kel::driver
