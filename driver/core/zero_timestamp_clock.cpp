/*
 * Turns a free-running host clock into a timeline of period starts whose frame duration can follow
 * a remote clock. The first get() or rebase anchors the timeline, and later get() calls add the
 * whole periods that have passed to offset_ at the duration then in use, so a rate change leaves
 * period starts already counted where they are. discipline() either steers the duration through a
 * small control loop or steps it and rebases, which raises the seed. Methods ending in _locked
 * expect the caller to hold lock_.
 */
#include "driver/core/zero_timestamp_clock.h"

#include <cmath>
#include <mutex>

namespace kel::driver {

namespace {

// Largest ratio the discipline accepts either way: 200 ppm.
constexpr double kMaxRatio = 1.0002;
constexpr double kMinRatio = 0.9998;
// Loop damping sqrt(2)/2 gives the proportional weight sqrt(2) * g.
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kFallbackGain = 0.004186172210908399;
// Period lengths at or beyond this many ticks cannot be held in host time.
constexpr double kMaxPeriodTicks = 9.0e18;

uint32_t rate_or_default(uint32_t rate) { return rate == 0 ? ZeroTimestampClock::kDefaultRate : rate; }

}  // namespace

ZeroTimestampClock::ZeroTimestampClock(const IHostClock& clock, uint32_t rate, uint32_t period,
                                       uint32_t update_frames)
    : clock_(&clock), period_(period), update_frames_(update_frames == 0 ? period : update_frames) {
  const double t = clock_->ticks_per_second() / double(rate_or_default(rate));
  nominal_ticks_per_frame_ = t;
  ticks_per_frame_ = t;
  filtered_ticks_per_frame_ = t;
}

bool ZeroTimestampClock::get(double* sample_time, uint64_t* host_time, uint64_t* seed) {
  std::lock_guard<platform::UnfairLock> hold(lock_);
  const uint64_t now = clock_->now();
  const double p = ticks_per_frame_ * double(period_);
  // Written as negations so that a NaN period length is refused too.
  if (!(p > 0.0) || !(p < kMaxPeriodTicks)) return false;
  if (!anchored_) {
    anchor_ = now;
    offset_ = 0.0;
    periods_ = 0;
    anchored_ = true;
  }
  if (now >= anchor_ + uint64_t(p + offset_)) {
    // With anchor_ 5000, offset_ 0, p 1000 and now 8500, n is 3 and the reported host time becomes
    // 8000. offset_ stays a double so that fractions of a tick add up across periods instead of
    // being cut off each time.
    const uint64_t n = uint64_t((double(now - anchor_) - offset_) / p);
    if (n > 0) {
      periods_ += n;
      offset_ += double(n) * p;
    }
  }
  if (sample_time) *sample_time = double(period_) * double(periods_);
  if (host_time) *host_time = anchor_ + uint64_t(offset_);
  if (seed) *seed = seed_;
  return true;
}

void ZeroTimestampClock::rebase_locked() {
  seed_ += 1;
  if (anchored_ && ticks_per_frame_ > 0.0) {
    // Folds the elapsed ticks into the anchor and keeps periods_, so the sample time runs on under
    // the new seed instead of returning to 0.
    anchor_ += uint64_t(offset_);
    offset_ = 0.0;
  } else {
    anchor_ = clock_->now();
    offset_ = 0.0;
    periods_ = 0;
  }
  anchored_ = true;
}

void ZeroTimestampClock::rebase() {
  std::lock_guard<platform::UnfairLock> hold(lock_);
  rebase_locked();
}

void ZeroTimestampClock::reset(uint32_t rate) {
  const double t = clock_->ticks_per_second() / double(rate_or_default(rate));
  std::lock_guard<platform::UnfairLock> hold(lock_);
  nominal_ticks_per_frame_ = t;
  ticks_per_frame_ = t;
  filtered_ticks_per_frame_ = t;
  integral_ = 0.0;
  disciplined_ = false;
  rebase_locked();
}

void ZeroTimestampClock::control_step_locked(double target) {
  const double tps = clock_->ticks_per_second();
  double g = kFallbackGain;
  if (nominal_ticks_per_frame_ > 0.0 && tps > 0.0) {
    // The gain is the update spacing in seconds times pi/4: 480 frames at 48000 Hz last 0.01 s and
    // give about 0.00785.
    g = double(update_frames_) * nominal_ticks_per_frame_ / tps * kQuarterPi;
  }
  const double e = target - filtered_ticks_per_frame_;
  // The integral carries over between steps, so a lasting error keeps moving the duration until it
  // is gone.
  integral_ += g * g * e;
  filtered_ticks_per_frame_ = filtered_ticks_per_frame_ + kSqrt2 * g * e + integral_;
  ticks_per_frame_ = filtered_ticks_per_frame_;
}

uint16_t ZeroTimestampClock::discipline(bool valid, double rate_ppb, double threshold_ppm) {
  if (!valid) return 0;
  const double ratio = 1.0 + rate_ppb * 1e-9;
  if (!std::isfinite(ratio) || ratio >= kMaxRatio || ratio <= kMinRatio) return 0;

  // The rate is read, judged and written under one hold, so a reset in between cannot be undone.
  std::lock_guard<platform::UnfairLock> hold(lock_);
  const double current = ticks_per_frame_;
  // A faster remote clock means shorter frames: 100000 ppb gives ratio 1.0001, so 20833.33 ticks
  // become about 20831.25.
  const double target = nominal_ticks_per_frame_ / ratio;
  uint16_t result = kAccepted;

  auto set_target = [&] {
    ticks_per_frame_ = target;
    filtered_ticks_per_frame_ = target;
    integral_ = 0.0;
  };

  if (current > 0.0) {
    const double deviation = std::fabs(target / current - 1.0);
    const double threshold = threshold_ppm * 1e-6;
    if (disciplined_ && deviation > threshold) {
      set_target();
      rebase_locked();
      result |= kStepped;
    } else if (disciplined_) {
      control_step_locked(target);
    } else {
      // The first accepted correction takes the target at once, without the loop; the timeline is
      // redrawn only if the change exceeds the threshold.
      set_target();
      disciplined_ = true;
      if (deviation > threshold) {
        rebase_locked();
        result |= kStepped;
      }
    }
  } else if (disciplined_) {
    control_step_locked(target);
  } else {
    set_target();
    disciplined_ = true;
  }
  last_ticks_per_frame_ = ticks_per_frame_;
  return result;
}

double ZeroTimestampClock::ticks_per_frame() const {
  std::lock_guard<platform::UnfairLock> hold(lock_);
  return ticks_per_frame_;
}

uint64_t ZeroTimestampClock::seed() const {
  std::lock_guard<platform::UnfairLock> hold(lock_);
  return seed_;
}

ZeroTimestampClock::State ZeroTimestampClock::state() const {
  std::lock_guard<platform::UnfairLock> hold(lock_);
  return State{anchored_,         anchor_, periods_, seed_, offset_, nominal_ticks_per_frame_, ticks_per_frame_,
               last_ticks_per_frame_, filtered_ticks_per_frame_, integral_, disciplined_};
}

}  // namespace kel::driver
