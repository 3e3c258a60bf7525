#pragma once
#include <atomic>
#include <cstdint>

namespace kel::driver {

// The playout's ring-level servo: a smoothed ring level and an integral term over its distance to the
// setpoint, from which the transport derives its clock correction. update() runs on the IO thread; the
// published values are atomics that any thread may read.
class RingLevelServo {
 public:
  static constexpr uint64_t kValidFrames = 24000;
  static constexpr uint32_t kDefaultRate = 48000;

  RingLevelServo() = default;
  RingLevelServo(const RingLevelServo&) = delete;
  RingLevelServo& operator=(const RingLevelServo&) = delete;

  // One step with the level seen by a read of frames n; returns whether the published level is valid.
  bool update(double level, uint32_t frames, uint32_t setpoint, uint32_t sample_rate, double integral_gain,
              double max_integral);

  // Forgets the history (level_frames and the integral, the published integral too) and clears level_reset.
  void restart();
  // The next step takes its level as the new average and zeroes the integral.
  void request_level_reset() { level_reset_ = true; }

  double level_avg() const { return level_avg_; }
  uint64_t level_frames() const { return level_frames_; }
  double level_integral() const { return level_integral_; }
  bool level_reset_pending() const { return level_reset_; }

  double ring_level() const { return ring_level_.load(std::memory_order_relaxed); }
  uint32_t ring_setpoint() const { return ring_setpoint_.load(std::memory_order_relaxed); }
  double ring_integral_ppb() const { return ring_integral_ppb_.load(std::memory_order_relaxed); }
  bool ring_level_valid() const { return ring_level_valid_.load(std::memory_order_relaxed); }
  // The smoothed level once it is valid, as one value: negative while it is not (after a restart
  // until kValidFrames were read).
  double held_level() const { return held_level_.load(std::memory_order_relaxed); }

 private:
  double level_avg_ = 0.0;
  uint64_t level_frames_ = 0;
  double level_integral_ = 0.0;
  bool level_reset_ = false;

  std::atomic<double> ring_level_{0.0};
  std::atomic<uint32_t> ring_setpoint_{0};
  std::atomic<double> ring_integral_ppb_{0.0};
  std::atomic<bool> ring_level_valid_{false};
  std::atomic<double> held_level_{-1.0};
};

}  // namespace kel::driver
