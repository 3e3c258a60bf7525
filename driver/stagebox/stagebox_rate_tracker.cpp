/*
 * Pairs two clocks for an estimator: the time the box has sent, counted in frames, and the arrival
 * time here. Each accepted packet adds a point and publishes the results in atomics. A break in
 * the stream restarts the count and the estimator, but the domain values last until a newer usable
 * mature summary or reset().
 */
#include "driver/stagebox/stagebox_rate_tracker.h"

namespace kel::driver {

void StageboxRateTracker::track_packet(uint32_t sequence, uint32_t rate, uint16_t frames, int64_t arrival_ns) {
  bool advanced = false;
  if (started_) {
    if (sequence == last_seq_ || rate == 0 || frames == 0) return;
    if (frames == packet_frames_ && rate == packet_rate_) {
      // Unsigned subtraction survives the wrap: from 4294967295 to 1 gives 2. A packet one behind
      // gives 4294967295, is taken as late and changes nothing.
      const uint32_t d = sequence - last_seq_;
      if (d > kStepBackLimit) return;
      const int64_t gap = arrival_ns - last_arrival_ns_;
      if (d <= kMaxSequenceStep && gap >= 0 && gap <= kMaxArrivalGapNs) {
        // Lost packets still count as box time: a step of 3 at 64 frames adds 192.
        frames_total_ += uint64_t(frames) * d;
        advanced = true;
      }
    }
  } else if (rate == 0 || frames == 0) {
    return;
  }
  if (!advanced) restart(frames, rate);
  started_ = true;
  last_seq_ = sequence;
  last_arrival_ns_ = arrival_ns;
  const uint64_t r = rate;
  // Whole seconds and remainder are converted apart to keep the products small. A run's first
  // point is at 1 s, not 0; 72000 frames at 48000 give 2.5 s.
  const uint64_t remote = (frames_total_ / r) * 1'000'000'000ull + 1'000'000'000ull +
                          (frames_total_ % r) * 1'000'000'000ull / r;
  estimator_.add_point(remote, uint64_t(arrival_ns));
  publish();
}

void StageboxRateTracker::restart(uint16_t frames, uint32_t rate) {
  estimator_.restart();
  const uint64_t span = uint64_t(window_ms()) * 1'000'000ull;
  // A window shorter than kMaxFirstSpanNs lowers the first span to the window itself.
  estimator_.set_min_span(span, span < kMaxFirstSpanNs ? span : kMaxFirstSpanNs);
  frames_total_ = 0;
  packet_frames_ = frames;
  packet_rate_ = rate;
}

void StageboxRateTracker::publish() {
  const uint32_t n = estimator_.estimate_count();
  points_.store(estimator_.point_count(), std::memory_order_relaxed);
  if (n <= 1) {
    raw_ppb_.store(0.0, std::memory_order_relaxed);
    raw_usable_.store(false, std::memory_order_relaxed);
    gated_ppb_.store(0.0, std::memory_order_relaxed);
    return;
  }
  const RateSummary a = estimator_.summary();
  raw_ppb_.store(a.median_ppb, std::memory_order_relaxed);
  raw_usable_.store(a.usable, std::memory_order_relaxed);
  gated_ppb_.store(a.usable ? a.median_ppb : 0.0, std::memory_order_relaxed);
  RateSummary b;
  if (estimator_.mature_summary(b) && b.usable) {
    domain_ppb_.store(b.median_ppb, std::memory_order_relaxed);
    domain_usable_.store(true, std::memory_order_relaxed);
  }
}

void StageboxRateTracker::reset() {
  estimator_.reset();
  started_ = false;
  last_seq_ = 0;
  last_arrival_ns_ = 0;
  frames_total_ = 0;
  packet_frames_ = 0;
  packet_rate_ = 0;
  gated_ppb_.store(0.0, std::memory_order_relaxed);
  raw_ppb_.store(0.0, std::memory_order_relaxed);
  raw_usable_.store(false, std::memory_order_relaxed);
  points_.store(0, std::memory_order_relaxed);
  domain_usable_.store(false, std::memory_order_relaxed);
  domain_ppb_.store(0.0, std::memory_order_relaxed);
}

}  // namespace kel::driver
