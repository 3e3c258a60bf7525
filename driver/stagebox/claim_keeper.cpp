/*
 * Passes requests and measurements between the control side, the receive thread and the transmit
 * thread through atomics. The receive side leaves a claim bit and a rate in one word, and the
 * transmit side takes them by compare-and-swap, so neither overwrites the other's update. Hearing
 * the box again after a long silence drops the noted destination and asks for a new claim. The
 * first audio after a claim is timed once and handed out once.
 */
#include "driver/stagebox/claim_keeper.h"

#include <algorithm>
#include <climits>

namespace kel::driver {

bool ClaimKeeper::on_start(int64_t now_ns, uint32_t host_uid) {
  host_uid_.store(host_uid, std::memory_order_relaxed);
  const bool claiming = state_.on_start(now_ns);
  first_audio_ms_.store(-1, std::memory_order_relaxed);
  awaiting_first_audio_.store(1, std::memory_order_relaxed);
  state_at_claim_.store(0, std::memory_order_relaxed);
  claim_epoch_.store(now_ns, std::memory_order_relaxed);
  mailbox_.store(0, std::memory_order_relaxed);
  claimed_endpoint_.store(0, std::memory_order_relaxed);
  box_heard_ns_.store(0, std::memory_order_relaxed);
  return claiming;
}

bool ClaimKeeper::begin_claim(int64_t now_ns) {
  // Leaving early when claiming is already on keeps the running measurement intact.
  if (!state_.set_claim(true, now_ns)) return false;
  box_heard_ns_.store(0, std::memory_order_relaxed);  // the box goes quiet only once heard in this claim
  first_audio_ms_.store(-1, std::memory_order_relaxed);
  state_at_claim_.store(uint8_t(state_.return_state()), std::memory_order_relaxed);
  claim_epoch_.store(now_ns, std::memory_order_relaxed);
  awaiting_first_audio_.store(1, std::memory_order_relaxed);
  return true;
}

void ClaimKeeper::ask_claim() { mailbox_.fetch_or(kClaimBit, std::memory_order_acq_rel); }

// The swap retries until it has replaced the rate while keeping a pending claim bit. A rate not
// yet taken is overwritten by the newer one.
void ClaimKeeper::hand_rate(uint32_t rate) {
  uint64_t word = mailbox_.load(std::memory_order_relaxed);
  while (!mailbox_.compare_exchange_weak(word, (word & kClaimBit) | rate, std::memory_order_acq_rel)) {
  }
}

ClaimRequests ClaimKeeper::take_requests(bool claim_allowed) {
  uint64_t word = mailbox_.load(std::memory_order_acquire);
  for (;;) {
    // Only the claim bit can be held back. With a claim and 48000 waiting and claims not allowed,
    // the caller gets the rate and the bit stays for a later turn.
    const uint64_t left = claim_allowed ? 0 : (word & kClaimBit);
    if (word == left) return ClaimRequests{};
    if (mailbox_.compare_exchange_weak(word, left, std::memory_order_acq_rel)) {
      return ClaimRequests{claim_allowed && (word & kClaimBit) != 0, uint32_t(word)};
    }
  }
}

bool ClaimKeeper::note_heard(int64_t now_ns) {
  const int64_t previous = box_heard_ns_.exchange(now_ns, std::memory_order_relaxed);
  if (previous == 0 || now_ns - previous <= kBoxQuietNs || !state_.claiming()) return false;
  // Cleared before the request is posted, so a transmit turn that takes the request no longer sees
  // the old destination as claimed.
  claimed_endpoint_.store(0, std::memory_order_release);
  ask_claim();
  return true;
}

bool ClaimKeeper::box_gone_quiet(int64_t now_ns) const {
  const int64_t heard = box_heard_ns_.load(std::memory_order_relaxed);
  return heard != 0 && now_ns - heard > kBoxQuietNs && state_.claiming();
}

void ClaimKeeper::note_audio_sent(int64_t now_ns) {
  int32_t unset = -1;
  // Audio 35 ms after the claim began stores 35. The clamp keeps a negative result from being
  // stored as -1, which means not measured yet.
  const int64_t since_claim = (now_ns - claim_epoch_.load(std::memory_order_relaxed)) / 1'000'000;
  if (first_audio_ms_.compare_exchange_strong(unset, int32_t(std::clamp<int64_t>(since_claim, 0, INT32_MAX)),
                                              std::memory_order_relaxed)) {
    awaiting_first_audio_.store(0, std::memory_order_relaxed);
  }
}

bool ClaimKeeper::take_first_audio(int32_t* first_audio_ms, ReturnState* state_at_claim) {
  const int32_t ms = first_audio_ms_.load(std::memory_order_relaxed);
  if (ms == -1) return false;
  // The flag drops to 0 when the delay is stored, and this exchange raises it again, so one caller
  // gets the result and later ones get false.
  if (awaiting_first_audio_.exchange(1) != 0) return false;
  if (first_audio_ms != nullptr) *first_audio_ms = ms;
  if (state_at_claim != nullptr) *state_at_claim = ReturnState(state_at_claim_.load(std::memory_order_relaxed));
  return true;
}

}  // namespace kel::driver
