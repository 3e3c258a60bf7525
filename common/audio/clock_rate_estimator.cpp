/*
 * Turns pairs of remote and local timestamps into slopes of one clock against the other. add_point
 * feeds each pair, as seconds since the run's anchor, into running regressions; once a window has
 * enough points and spans enough remote time it is closed, and a plausible slope joins the newest
 * eight. median_ppb reduces slopes to parts per billion, and mature_summary does so for those of
 * the later, longer windows alone. A pair behind the anchor or the last estimate discards the run
 * and becomes the new anchor.
 */
#include "common/audio/clock_rate_estimator.h"

#include <cmath>

namespace kel::driver {

namespace {

// Sorts a few values in place; NaNs end up wherever the comparisons leave them, never out of bounds.
void sort_small(double* v, uint32_t n) {
  for (uint32_t i = 1; i < n; ++i) {
    const double x = v[i];
    uint32_t j = i;
    while (j > 0 && x < v[j - 1]) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

double middle(const double* sorted, uint32_t n) {
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

}  // namespace

void welford_add(RegressionSums& s, double x, double y) {
  s.n += 1;
  // Each sum multiplies a deviation from the old mean by one from the new mean. For x = 1 then 3,
  // dx is 2 and the mean moves to 2, so sxx grows by 2 * 1 = 2.
  const double dx = x - s.mean_x;
  const double dy = y - s.mean_y;
  s.mean_x += dx / double(s.n);
  s.mean_y += dy / double(s.n);
  s.sxx += dx * (x - s.mean_x);
  s.sxy += dx * (y - s.mean_y);
  s.syy += dy * (y - s.mean_y);
}

double residual_std_ns(const RegressionSums& s) {
  if (s.n <= 2 || s.sxx <= 0.0) return 0.0;
  const double r = s.syy - s.sxy * s.sxy / s.sxx;
  return r > 0.0 ? std::sqrt(r / double(s.n - 2)) * 1e9 : 0.0;
}

void ClockRateEstimator::clear_run() {
  all_points_ = {};
  window_ = {};
  window_all_ = {};
  sub_points_ = 0;
  jitter_ns_ = 0.0;
  window_points_ = 0;
  estimate_count_ = 0;
}

void ClockRateEstimator::restart() {
  clear_run();
  last_estimate_remote_ns_ = 0;
  initialized_ = 0;
}

void ClockRateEstimator::set_min_span(uint64_t min_span_ns, uint64_t min_span_first_ns) {
  min_span_ns_ = min_span_ns;
  min_span_first_ns_ = min_span_first_ns;
}

void ClockRateEstimator::add_point(uint64_t remote_ns, uint64_t local_ns) {
  if (remote_ns == 0) return;
  bool anchor = !initialized_;
  // This test comes before the unsigned subtractions below, which would wrap to huge spans if time
  // had stepped back.
  if (initialized_ && (remote_ns < anchor_remote_ns_ || local_ns < anchor_local_ns_ ||
                       remote_ns < last_estimate_remote_ns_)) {
    clear_run();
    anchor = true;
  }
  if (anchor) {
    anchor_remote_ns_ = remote_ns;
    anchor_local_ns_ = local_ns;
    last_estimate_remote_ns_ = remote_ns;
    initialized_ = 1;
    return;
  }
  const double x = double(remote_ns - anchor_remote_ns_) * 1e-9;
  const double y = double(local_ns - anchor_local_ns_) * 1e-9;
  if (!(x > 0.0 && y > 0.0)) return;

  welford_add(all_points_, x, y);
  welford_add(window_all_, x, y);
  // Arrivals can only be late: of each short run of points the least delayed one lies nearest the
  // true line, and the window's slope is fitted through those.
  const double offset = y - x;
  if (sub_points_ == 0 || offset < sub_min_offset_) {
    sub_min_offset_ = offset;
    sub_min_x_ = x;
    sub_min_y_ = y;
  }
  if (++sub_points_ == kSubBlockPoints) {
    welford_add(window_, sub_min_x_, sub_min_y_);
    sub_points_ = 0;
  }
  const bool first = estimate_count_ < kFirstEstimates;
  window_points_ += 1;
  if (window_points_ < (first ? kFirstWindowPoints : kWindowPoints)) return;
  // A window with enough points but too little span is not closed; it keeps growing until both
  // conditions hold.
  if (remote_ns - last_estimate_remote_ns_ < (first ? min_span_first_ns_ : min_span_ns_)) return;

  jitter_ns_ = residual_std_ns(window_all_);
  if (window_.n >= 3 && window_.sxx > 0.0) {
    const double ratio = window_.sxy / window_.sxx;
    if (ratio > 0.5 && ratio < 2.0) {
      if (estimate_count_ == kMaxRatios) {
        for (uint32_t i = 1; i < kMaxRatios; ++i) {
          ratios_[i - 1] = ratios_[i];
          mature_[i - 1] = mature_[i];
        }
        estimate_count_ -= 1;
      }
      ratios_[estimate_count_] = ratio;
      mature_[estimate_count_] = first ? 0 : 1;
      estimate_count_ += 1;
    }
  }
  // The window restarts even when its slope was rejected, and an unfinished run of sub-block
  // points goes with it.
  window_points_ = 0;
  window_ = {};
  window_all_ = {};
  sub_points_ = 0;
  last_estimate_remote_ns_ = remote_ns;
}

RateSummary ClockRateEstimator::median_ppb(const double* ratios, uint32_t n) {
  RateSummary out;
  if (ratios == nullptr || n == 0 || n > kMaxRatios) return out;
  double v[kMaxRatios];
  // Ratios are local over remote, so the reciprocal makes a fast remote clock positive: 0.99999
  // gives about +10000 ppb.
  for (uint32_t i = 0; i < n; ++i) v[i] = (1.0 / ratios[i] - 1.0) * 1e9;
  sort_small(v, n);
  const double m = middle(v, n);
  double d[kMaxRatios];
  for (uint32_t i = 0; i < n; ++i) d[i] = std::fabs(v[i] - m);
  sort_small(d, n);
  const double spread = 1.4826 * middle(d, n);
  out.median_ppb = m;
  out.spread_ppb = spread;
  out.usable = n >= 4 && std::fabs(m) < 200000.0 && spread <= kMaxUsableSpreadPpb;
  return out;
}

bool ClockRateEstimator::mature_summary(RateSummary& out) const {
  double picked[kMaxRatios];
  uint32_t n = 0;
  for (uint32_t i = 0; i < estimate_count_; ++i)
    if (mature_[i]) picked[n++] = ratios_[i];
  // With two or three mature slopes this returns true while out.usable stays false, because
  // median_ppb asks for four.
  if (n < 2) return false;
  out = median_ppb(picked, n);
  return true;
}

}  // namespace kel::driver
