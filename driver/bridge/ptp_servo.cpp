#include "driver/bridge/ptp_servo.h"

#include <cmath>

namespace kel {
namespace {

// a - b without overflow: exact while the difference fits (always when both have the same sign).
double difference(int64_t a, int64_t b) {
  if ((a >= 0) == (b >= 0)) return double(a - b);
  return double(a) - double(b);
}

}  // namespace

PtpServoResult PtpServo::update(const PtpExchange& e, uint64_t now_ns) {
  // Each difference is taken exactly in integers: wall-clock nanoseconds are far beyond the
  // precision of a double.
  const double d1 = difference(e.t2, e.t1);
  const double d2 = difference(e.t4, e.t3);
  const double offset = (d1 - d2) * 0.5;
  mean_path_delay_ = (d1 + d2) * 0.5;

  if (updates_ == 0) {
    filtered_ = offset;
    rate_ = 0.0;
  } else {
    const uint64_t elapsed = now_ns > last_update_ns_ ? now_ns - last_update_ns_ : 0;
    if (elapsed >= kMinRateIntervalNs) {
      const double dt = double(elapsed) / 1e9;
      const double predicted = filtered_ + rate_ * dt;
      const double residual = offset - predicted;
      filtered_ = predicted + kOffsetGain * residual;
      rate_ += kRateGain * residual / dt;
    } else {
      filtered_ += kOffsetGain * (offset - filtered_);
    }
    jitter_ = jitter_ * 0.9 + std::fabs(offset - last_offset_) * 0.1;
  }
  last_offset_ = offset;
  last_update_ns_ = now_ns;
  ++updates_;

  if (std::fabs(filtered_) < kLockBoundNs) {
    if (in_bound_run_ < kLockUpdates) ++in_bound_run_;
  } else {
    in_bound_run_ = 0;
  }

  PtpServoResult r;
  r.offset = offset;
  r.mean_path_delay = mean_path_delay_;
  r.filtered = filtered_;
  r.drift_ppb = rate_;
  r.jitter = jitter_;
  r.locked = locked();
  return r;
}

}  // namespace kel
