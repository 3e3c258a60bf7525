#pragma once
#include <atomic>
#include <cstdint>

#include "common/audio/clock_rate_estimator.h"

namespace kel::driver {

// Measures how fast a box's clock runs against the host's from its audio: the sequence numbers and
// frame counts of the datagrams that start a block give the box's time, their arrival times the
// host's. Fed only by the transport's receive thread; the published results are atomics any thread
// may read (a moment old).
class StageboxRateTracker {
 public:
  static constexpr uint32_t kMaxSequenceStep = 4096;
  static constexpr uint32_t kStepBackLimit = 0xFFFFF000u;
  static constexpr int64_t kMaxArrivalGapNs = 250'000'000;
  static constexpr uint64_t kMaxFirstSpanNs = 1'250'000'000;

  // Minimum window in ms (tuning file); applies from the next restart.
  void set_window_ms(uint32_t ms) { window_ms_.store(ms, std::memory_order_relaxed); }
  uint32_t window_ms() const { return window_ms_.load(std::memory_order_relaxed); }

  // Receive thread: one datagram that starts a block (sequence, rate and frames of the block, arrival
  // in steady ns); repeats, steps back and zero rates or frames are ignored, a jump, a gap over
  // 250 ms or a new packet shape restarts the estimate.
  void track_packet(uint32_t sequence, uint32_t rate, uint16_t frames, int64_t arrival_ns);
  // Everything back to its initial state, results included. Only while no packet is tracked.
  void reset();

  double gated_ppb() const { return gated_ppb_.load(std::memory_order_relaxed); }
  double raw_ppb() const { return raw_ppb_.load(std::memory_order_relaxed); }
  bool raw_usable() const { return raw_usable_.load(std::memory_order_relaxed); }
  uint64_t points() const { return points_.load(std::memory_order_relaxed); }
  bool domain_usable() const { return domain_usable_.load(std::memory_order_relaxed); }
  double domain_ppb() const { return domain_ppb_.load(std::memory_order_relaxed); }
  const ClockRateEstimator& estimator() const { return estimator_; }
  uint64_t frames_total() const { return frames_total_; }

 private:
  void restart(uint16_t frames, uint32_t rate);
  void publish();

  std::atomic<uint32_t> window_ms_{0};
  ClockRateEstimator estimator_;
  bool started_ = false;
  uint32_t last_seq_ = 0;
  int64_t last_arrival_ns_ = 0;
  uint64_t frames_total_ = 0;
  uint16_t packet_frames_ = 0;
  uint32_t packet_rate_ = 0;

  std::atomic<double> gated_ppb_{0.0};
  std::atomic<double> raw_ppb_{0.0};
  std::atomic<bool> raw_usable_{false};
  std::atomic<uint64_t> points_{0};
  std::atomic<bool> domain_usable_{false};
  std::atomic<double> domain_ppb_{0.0};
};

}  // namespace kel::driver
