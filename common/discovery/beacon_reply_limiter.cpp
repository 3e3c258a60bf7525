#include "common/discovery/beacon_reply_limiter.h"

namespace kel {

bool BeaconReplyLimiter::allow(int64_t now_ns) {
  // With the window full, the oldest of the remembered replies must lie a whole window back.
  if (count_ == kRepliesPerSecond && now_ns - sent_[next_] < kWindowNs) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  sent_[next_] = now_ns;
  next_ = (next_ + 1) % kRepliesPerSecond;
  if (count_ < kRepliesPerSecond) ++count_;
  return true;
}

}  // namespace kel
