#include "driver/stagebox/io_read_phase.h"

namespace kel::driver {

void IoReadPhase::publish(int64_t due, int64_t period) {
  published_period_.store(period, std::memory_order_relaxed);
  published_due_.store(due, std::memory_order_release);
}

void IoReadPhase::note_read(int64_t now_ns) {
  if (last_ns_ != 0 && now_ns >= last_ns_ && now_ns - last_ns_ < kSameCycleNs) return;
  const int64_t gap = last_ns_ != 0 ? now_ns - last_ns_ : 0;
  last_ns_ = now_ns;
  if (gap <= 0 || gap > kMaxPeriodNs) {
    period_ = 0;
    due_ = 0;
    steady_ = 0;
    if (published_due_.load(std::memory_order_relaxed) != 0) publish(0, 0);
    return;
  }
  period_ = period_ == 0 ? gap : period_ + (gap - period_) / 8;
  // The grid follows the on-time reads: an early read moves it at once, a late one by an eighth of
  // its lateness, a read far off the grid starts it again from there.
  if (due_ == 0 || now_ns < due_ - period_ / 2 || now_ns > due_ + period_ / 2) {
    due_ = now_ns;
  } else if (now_ns < due_) {
    due_ = now_ns;
  } else {
    due_ += (now_ns - due_) / 8;
  }
  due_ += period_;
  if (steady_ < kSteadyReads) ++steady_;
  if (steady_ >= kSteadyReads) publish(due_, period_);
}

int64_t IoReadPhase::next_read_after(int64_t after_ns) const {
  const int64_t due = published_due_.load(std::memory_order_acquire);
  const int64_t period = published_period_.load(std::memory_order_relaxed);
  if (due == 0 || period <= 0) return 0;
  if (due > after_ns) return due;
  const int64_t behind = after_ns - due;
  if (behind >= period) return 0;
  return due + (behind / period + 1) * period;
}

}  // namespace kel::driver
