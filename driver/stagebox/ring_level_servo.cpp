/*
 * Smooths the ring level and integrates its distance from the setpoint, one step per call. The
 * average moves from the first step, but the integral waits until 24000 frames have been counted.
 * A restart clears that count, while a requested level reset keeps it, so the level stays valid
 * across the reset.
 */
#include "driver/stagebox/ring_level_servo.h"

#include <algorithm>
#include <cmath>

namespace kel::driver {

bool RingLevelServo::update(double level, uint32_t frames, uint32_t setpoint, uint32_t sample_rate,
                            double integral_gain, double max_integral) {
  if (level_frames_ == 0 || level_reset_) {
    level_avg_ = level;
    level_reset_ = false;
    level_integral_ = 0.0;
  } else {
    // Longer reads weigh more: 240 frames move the average by 1% of the difference, and 24000 or
    // more replace it.
    level_avg_ += (level - level_avg_) * std::min(double(frames) / double(kValidFrames), 1.0);
  }
  level_frames_ += frames;
  if (level_frames_ >= kValidFrames && std::isfinite(level_avg_)) {
    const double dt = double(frames) / double(sample_rate ? sample_rate : kDefaultRate);
    // A step longer than 0.1 s, such as 9600 frames at 48000 Hz, leaves the integral unchanged.
    if (dt > 0.0 && dt <= 0.1) {
      // A negative or NaN limit would make the clamp meaningless; it reads as 0.
      const double limit = max_integral > 0.0 ? max_integral : 0.0;
      level_integral_ = std::clamp(level_integral_ + (level_avg_ - double(setpoint)) * integral_gain * dt,
                                   -limit, limit);
    }
  }
  ring_integral_ppb_.store(level_integral_, std::memory_order_relaxed);
  ring_level_.store(level_avg_, std::memory_order_relaxed);
  ring_setpoint_.store(setpoint, std::memory_order_relaxed);
  const bool valid = level_frames_ >= kValidFrames;
  ring_level_valid_.store(valid, std::memory_order_relaxed);
  held_level_.store(valid && std::isfinite(level_avg_) ? level_avg_ : -1.0, std::memory_order_relaxed);
  return valid;
}

void RingLevelServo::restart() {
  level_frames_ = 0;
  level_integral_ = 0.0;
  level_reset_ = false;
  ring_integral_ppb_.store(0.0, std::memory_order_relaxed);
  held_level_.store(-1.0, std::memory_order_relaxed);
}

}  // namespace kel::driver
