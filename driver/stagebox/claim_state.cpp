/*
 * Decides on each transmit turn whether to claim the box, release it or do nothing. Claims repeat
 * at an interval while the claim window holds, and a kick forces one at once. When the window
 * closes, a single release goes out. Rate changes depend on the return state: an owner sends at
 * once, a denied host is refused, and otherwise the rate waits until ownership arrives.
 */
#include "driver/stagebox/claim_state.h"

namespace kel::driver {

// The window stays open while claiming is on, while a queued rate is within its deadline, or for a
// grace time after claiming was switched off.
bool ClaimState::claim_window_holds(int64_t now_ns) const {
  if (claiming_.load() != 0) return true;
  if (queued_rate_.load() != 0 && now_ns < rate_deadline_.load()) return true;
  const int64_t off = claim_off_time_.load();
  return off != 0 && now_ns - off <= kReleaseGraceNs;
}

bool ClaimState::on_start(int64_t now_ns) {
  return_state_.exchange(uint8_t(ReturnState::Unknown));
  claim_kick_.store(0);
  if (claiming_.load() != 0) {
    last_claim_sent_.store(now_ns);
    released_.store(0);
    return true;
  }
  // Marked as already released, so that a run that starts without a claim doesn't open with a
  // release.
  released_.store(1);
  claim_off_time_.store(0);
  return false;
}

bool ClaimState::on_stop() {
  return return_state_.exchange(uint8_t(ReturnState::Unknown)) == uint8_t(ReturnState::Owner);
}

bool ClaimState::set_claim(bool on, int64_t now_ns) {
  if (on) {
    if (claiming_.exchange(1) != 0) return false;
    claim_kick_.store(1);
    return true;
  }
  if (claiming_.exchange(0) == 0) return false;
  claim_off_time_.store(now_ns);
  return true;
}

void ClaimState::note_claim_sent(int64_t now_ns) { last_claim_sent_.store(now_ns); }

bool ClaimState::immediate_claim_allowed(int64_t now_ns) const {
  return now_ns - last_immediate_claim_.load() >= kImmediateClaimGapNs;
}

void ClaimState::note_immediate_claim(int64_t now_ns) {
  last_immediate_claim_.store(now_ns);
  last_claim_sent_.store(now_ns);
}

TransmitClaimStep ClaimState::on_transmit_turn(int64_t now_ns) {
  TransmitClaimStep step;
  // The kick is consumed on every turn, so it gives one claim, even outside the window or before
  // the interval has passed.
  const bool kicked = claim_kick_.exchange(0) != 0;
  const bool window = claim_window_holds(now_ns);
  if (kicked || (window && now_ns - last_claim_sent_.load() >= kClaimIntervalNs)) {
    last_claim_sent_.store(now_ns);
    released_.store(0);
    step.action = ClaimAction::Claim;
    return step;
  }
  if (!window && released_.load() == 0) {
    // Only Owner falls back to Unknown; a Denied state is left standing.
    uint8_t owner = uint8_t(ReturnState::Owner);
    step.owner_dropped = return_state_.compare_exchange_strong(owner, uint8_t(ReturnState::Unknown));
    released_.store(1);
    step.action = ClaimAction::Release;
  }
  return step;
}

RateRequestOutcome ClaimState::request_rate(uint32_t rate, int64_t now_ns) {
  if (rate != 48000 && rate != 96000) return RateRequestOutcome::Rejected;
  const ReturnState state = return_state();
  if (state == ReturnState::Denied) return RateRequestOutcome::Denied;
  if (state == ReturnState::Owner) return RateRequestOutcome::SendNow;
  // The deadline is stored before the rate because the readers look at the rate first and then
  // compare its deadline.
  rate_deadline_.store(now_ns + kRateRequestTimeoutNs);
  queued_rate_.store(rate);
  claim_kick_.store(1);
  return RateRequestOutcome::Queued;
}

OwnershipChange ClaimState::store_ownership(ReturnState decided, int64_t now_ns) {
  OwnershipChange change;
  change.new_state = decided;
  change.old_state = ReturnState(return_state_.exchange(uint8_t(decided)));
  if (decided == ReturnState::Owner) {
    // The rate is removed even when its deadline has passed, so a stale request is dropped instead
    // of being sent when ownership is gained later.
    const uint32_t taken = queued_rate_.exchange(0);
    if (taken != 0 && now_ns < rate_deadline_.load()) change.rate_to_send = taken;
  }
  return change;
}

}  // namespace kel::driver
