#pragma once
#include <cstdint>

namespace kel::driver {

// Online least-squares accumulator (Welford form) of (x, y) points.
struct RegressionSums {
  uint64_t n = 0;
  double mean_x = 0.0;
  double mean_y = 0.0;
  double sxx = 0.0;
  double sxy = 0.0;
  double syy = 0.0;
};

// A robust reduction of stored rate ratios.
struct RateSummary {
  double median_ppb = 0.0;
  double spread_ppb = 0.0;
  bool usable = false;
};

// Adds the point (x, y) to s.
void welford_add(RegressionSums& s, double x, double y);

// Standard deviation of the residuals around the fitted line, in ns (x and y in seconds); 0 when
// there are fewer than three points or no spread in x.
double residual_std_ns(const RegressionSums& s);

// Measures how fast a remote clock runs against the host's steady clock from (remote time, local
// arrival time) pairs: fits lines over windows of 1000 (the first three) and then 8000 points, keeps
// the last eight slopes and reduces them with a median and a median absolute deviation. An arrival
// can only be late, never early, so each window's line goes through the least delayed point of
// every run of 40: a sender held off now and then (a loaded machine) bends it far less. A reduction
// is usable only when its slopes agree within 3 ppm, so that a usable estimate is a right one.
// Fixed-size state, no allocation; not thread-safe (its owner serialises all calls).
class ClockRateEstimator {
 public:
  static constexpr uint32_t kMaxRatios = 8;
  static constexpr uint32_t kFirstEstimates = 3;
  static constexpr uint32_t kFirstWindowPoints = 1000;
  static constexpr uint32_t kWindowPoints = 8000;
  static constexpr uint32_t kSubBlockPoints = 40;
  static constexpr double kMaxUsableSpreadPpb = 3000.0;

  // Adds one (remote, local) pair in ns; a pair before the anchor or the last estimate starts a new run.
  void add_point(uint64_t remote_ns, uint64_t local_ns);

  // Median, spread and usability of n ratios (local over remote slopes), in ppb of the remote clock
  // running fast. Returns {0, 0, false} when n is 0 or above 8, or ratios is null.
  static RateSummary median_ppb(const double* ratios, uint32_t n);

  // The reduction over all stored ratios; {0, 0, false} when none are stored.
  RateSummary summary() const { return median_ppb(ratios_, estimate_count_); }
  // The reduction over the mature ratios alone; returns false (out untouched) with fewer than two.
  bool mature_summary(RateSummary& out) const;

  // Least remote time span a window must cover (0 = no time condition), for later windows and for
  // the first three.
  void set_min_span(uint64_t min_span_ns, uint64_t min_span_first_ns);

  // Drops the anchor, the points and the stored ratios; the next point anchors a new run. The
  // minimum spans are kept.
  void restart();

  // Everything back to construction state, minimum spans included.
  void reset() { *this = ClockRateEstimator(); }

  uint32_t estimate_count() const { return estimate_count_; }
  const double* ratios() const { return ratios_; }
  bool mature(uint32_t i) const { return i < estimate_count_ && mature_[i] != 0; }
  double jitter_ns() const { return jitter_ns_; }
  uint64_t point_count() const { return all_points_.n; }
  uint32_t window_points() const { return window_points_; }
  bool initialized() const { return initialized_ != 0; }
  uint64_t anchor_remote_ns() const { return anchor_remote_ns_; }
  uint64_t anchor_local_ns() const { return anchor_local_ns_; }
  uint64_t last_estimate_remote_ns() const { return last_estimate_remote_ns_; }

 private:
  void clear_run();

  RegressionSums all_points_{};
  RegressionSums window_{};      // the sub-blocks' least-delayed points
  RegressionSums window_all_{};  // every point of the window, for the jitter
  double sub_min_offset_ = 0.0;
  double sub_min_x_ = 0.0;
  double sub_min_y_ = 0.0;
  uint32_t sub_points_ = 0;
  double jitter_ns_ = 0.0;
  uint32_t window_points_ = 0;
  uint32_t estimate_count_ = 0;
  double ratios_[kMaxRatios] = {};
  uint8_t mature_[kMaxRatios] = {};
  uint64_t anchor_remote_ns_ = 0;
  uint64_t anchor_local_ns_ = 0;
  uint64_t last_estimate_remote_ns_ = 0;
  uint64_t min_span_ns_ = 0;
  uint64_t min_span_first_ns_ = 0;
  uint8_t initialized_ = 0;
};

}  // namespace kel::driver
