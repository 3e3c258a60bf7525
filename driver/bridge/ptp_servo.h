#pragma once
#include <cstdint>

namespace kel {

// The four time stamps of one Sync/Follow_Up and Delay_Req/Delay_Resp exchange, wall-clock ns:
// t1 master sends Sync, t2 this node receives it, t3 this node sends Delay_Req, t4 master receives it.
struct PtpExchange {
  int64_t t1 = 0;
  int64_t t2 = 0;
  int64_t t3 = 0;
  int64_t t4 = 0;
};

// What one servo update produced.
struct PtpServoResult {
  double offset = 0.0;           // measured this exchange; positive: the local clock is ahead
  double mean_path_delay = 0.0;  // measured this exchange
  double filtered = 0.0;         // the offset estimate after this exchange
  double drift_ppb = 0.0;        // the estimated rate of change of the offset (ns per s)
  double jitter = 0.0;           // smoothed change of the measured offset between exchanges
  bool locked = false;
};

// Follows the offset of the local wall clock from the master's. The estimate tracks the measured
// offset with unit gain: an offset model (value and rate) is predicted to the time of each
// exchange and moved part of the way toward the measurement, so a constant offset is reported as
// measured and a steady drift is followed without lag. Lock needs kLockUpdates estimates in a row
// within kLockBoundNs; one estimate outside the bound drops it.
class PtpServo {
 public:
  static constexpr double kLockBoundNs = 1000.0;
  static constexpr uint32_t kLockUpdates = 4;
  static constexpr double kOffsetGain = 0.2;
  static constexpr double kRateGain = kOffsetGain * kOffsetGain / (2.0 - kOffsetGain);
  // Exchanges closer together than this move the offset estimate but not the rate.
  static constexpr uint64_t kMinRateIntervalNs = 1'000'000;

  PtpServo() = default;

  // Takes one exchange completed at steady time now_ns and returns the new estimate.
  PtpServoResult update(const PtpExchange& exchange, uint64_t now_ns);

  uint32_t updates() const { return updates_; }
  double filtered() const { return filtered_; }
  double drift_ppb() const { return rate_; }
  double jitter() const { return jitter_; }
  double mean_path_delay() const { return mean_path_delay_; }
  bool locked() const { return in_bound_run_ >= kLockUpdates; }

 private:
  double filtered_ = 0.0;
  double rate_ = 0.0;  // ns of offset per s
  double last_offset_ = 0.0;
  double jitter_ = 0.0;
  double mean_path_delay_ = 0.0;
  uint64_t last_update_ns_ = 0;
  uint32_t updates_ = 0;
  uint32_t in_bound_run_ = 0;
};

}  // namespace kel
