/*
 * Keeps sent ping timestamps in a ring: next_ is the slot written next, count_ the filled slots to
 * search.
 */
#include "common/discovery/beacon_ping_ledger.h"

namespace kel {

void BeaconPingLedger::remember(int64_t sent_us) {
  sent_[next_] = sent_us;
  next_ = (next_ + 1) % kRemembered;
  if (count_ < kRemembered) ++count_;
}

bool BeaconPingLedger::contains(int64_t sent_us) const {
  for (size_t i = 0; i < count_; ++i) {
    if (sent_[i] == sent_us) return true;
  }
  return false;
}

}  // namespace kel
