#pragma once
// Bit-exact check of a received test-signal stream against its reference: finds where the stream
// lies in the reference from 32 consecutive samples, then compares every following sample,
// declares the lock lost when 24 or more of a 64-sample window are wrong, keeps the 96 samples
// from the first mismatch of a burst, and measures the slip when the stream locks again. One
// thread feeds samples; the counters and the lock flag may be read from any thread. No dependency
// beyond the standard library.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/test_signal/prbs_reference.h"

namespace kel::driver {

class PrbsChecker {
 public:
  static constexpr uint32_t kAlignSamples = 32;
  static constexpr uint32_t kWindowSamples = 64;
  static constexpr uint32_t kWindowErrorLimit = 24;
  static constexpr uint32_t kCaptureSamples = 96;

  // Received and expected samples from the first mismatch of a burst (772 bytes).
  struct MismatchCapture {
    float received[kCaptureSamples];
    float expected[kCaptureSamples];
    uint32_t count;
  };

  // A checker with an empty reference and room reserved for a 48000-sample one.
  PrbsChecker();
  PrbsChecker(const PrbsChecker&) = delete;
  PrbsChecker& operator=(const PrbsChecker&) = delete;

  // Makes room for references up to length samples (0 = 48000); false when that cannot be had.
  bool reserve(uint32_t length);
  // Builds the reference for seed and length (0 = 48000) and clears every counter and the search
  // state; does not allocate when room was reserved. False (empty reference) when it cannot be built.
  bool reset(uint32_t seed, uint32_t length);
  // Builds the reference for seed and length unless it holds that one already; the counters stay.
  // False (empty reference) when it cannot be built.
  bool prepare_reference(uint32_t seed, uint32_t length);
  // Zeroes every counter, clears the lock and the search state; the reference stays.
  void clear();
  // Checks one received sample; nothing while the reference is empty. Never allocates.
  void check_sample(float x);
  // Clears the lock flag (the stream stopped); the counters stay.
  void drop_lock() { locked_.store(false, std::memory_order_relaxed); }

  bool locked() const { return locked_.load(std::memory_order_relaxed); }
  uint64_t compared() const { return compared_.load(std::memory_order_relaxed); }
  uint64_t errors() const { return errors_.load(std::memory_order_relaxed); }
  uint64_t locks() const { return locks_.load(std::memory_order_relaxed); }
  uint64_t relocks() const { return relocks_.load(std::memory_order_relaxed); }
  int64_t last_slip() const { return last_slip_.load(std::memory_order_relaxed); }
  int64_t total_slip() const { return total_slip_.load(std::memory_order_relaxed); }

  // The capture published when the lock was last lost (count 0 when none yet); takes the mutex.
  MismatchCapture published_capture() const;
  // The capture being filled; only for the thread that feeds samples.
  const MismatchCapture& current_capture() const { return capture_; }
  // The reference index of the next expected sample while locked.
  uint32_t position() const { return position_; }
  const PrbsReference& reference() const { return reference_; }

 private:
  void check_locked(float x);
  void search(float x);
  void clear_search();

  PrbsReference reference_;

  std::atomic<bool> locked_{false};
  std::atomic<uint64_t> compared_{0};
  std::atomic<uint64_t> errors_{0};
  std::atomic<uint64_t> locks_{0};
  std::atomic<uint64_t> relocks_{0};
  std::atomic<int64_t> last_slip_{0};
  std::atomic<int64_t> total_slip_{0};

  float window_[kAlignSamples] = {};  // circular: oldest at window_head_
  uint32_t window_fill_ = 0;
  uint32_t window_head_ = 0;

  uint32_t position_ = 0;
  uint32_t first_error_position_ = 0;
  uint64_t since_first_error_ = 0;
  bool had_lock_ = false;
  uint32_t burst_errors_ = 0;
  uint32_t window_count_ = 0;
  uint32_t window_errors_ = 0;

  bool capture_active_ = false;
  MismatchCapture capture_{};
  mutable std::mutex published_mutex_;
  MismatchCapture published_{};
};

}  // namespace kel::driver
