#pragma once
#include <atomic>
#include <cstdint>

#include "driver/stagebox/io_size_learning.h"

namespace kel::driver {

// Follows one direction's IO cycles from the sample times the audio server passes: notices cycles
// it skipped, sums the calls of a split cycle and learns the real IO buffer size. Only the IO
// thread calls observe(); other threads read the counters and ask for a restart with request_reset().
class IoCycleTracker {
 public:
  static constexpr uint32_t kMinFrames = IoSizeLearning::kMinFrames;
  static constexpr uint32_t kMaxFrames = IoSizeLearning::kMaxFrames;

  // Records one call of frames at sample_time (negative: none given); returns the frames of whole
  // IO cycles skipped since the previous cycle (0 when none, or for a gap too large to trust).
  uint32_t observe(uint32_t frames, double sample_time);

  // Asks the IO thread to forget the current cycle and candidate size before its next call; the
  // learned size and the counters stay.
  void request_reset() { reset_requested_.store(true, std::memory_order_release); }

  // IO-thread state of the last call.
  bool valid() const { return valid_; }
  bool same_cycle() const { return same_cycle_; }
  int64_t last_time() const { return last_time_; }
  int64_t next_time() const { return next_time_; }
  uint32_t cycle_frames() const { return cycle_frames_; }
  uint32_t candidate_frames() const { return candidate_frames_; }

  // Readable from any thread.
  uint32_t learned_frames() const { return learned_frames_.load(std::memory_order_relaxed); }
  uint64_t gap_events() const { return gap_events_.load(std::memory_order_relaxed); }
  uint64_t skipped_frames() const { return skipped_frames_.load(std::memory_order_relaxed); }

 private:
  void learn(uint32_t size);

  bool valid_ = false;
  bool same_cycle_ = false;
  int64_t last_time_ = 0;
  int64_t next_time_ = 0;
  uint32_t cycle_frames_ = 0;
  std::atomic<uint32_t> learned_frames_{0};
  uint32_t candidate_frames_ = 0;
  std::atomic<uint64_t> gap_events_{0};
  std::atomic<uint64_t> skipped_frames_{0};
  std::atomic<bool> reset_requested_{false};
};

}  // namespace kel::driver
