/*
 * Times a box's absence and limits how often it is reported, under a mutex that covers both
 * timestamps.
 */
#include "driver/stagebox/box_lost_tracker.h"

namespace kel::driver {

bool BoxLostTracker::observe(bool seen, int64_t now_ns, uint32_t* seconds_lost) {
  std::lock_guard<std::mutex> l(mutex_);
  if (seen) {
    lost_since_ = 0;
    last_warning_ = 0;
    return false;
  }
  // Absence counts from the first look that missed the box. With that look at 10 s, warnings fall
  // due at 16 s and 46 s, reporting 6 and 36 seconds.
  if (lost_since_ == 0) lost_since_ = now_ns;
  if (now_ns - lost_since_ < kFirstWarningNs) return false;
  if (last_warning_ != 0 && now_ns - last_warning_ < kRepeatNs) return false;
  last_warning_ = now_ns;
  if (seconds_lost) *seconds_lost = uint32_t((now_ns - lost_since_) / 1'000'000'000);
  return true;
}

}  // namespace kel::driver
