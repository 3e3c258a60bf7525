#pragma once
#include <atomic>
#include <cstdint>

#include "driver/stagebox/return_state.h"

namespace kel::driver {

// What the transmit loop sends this turn.
enum class ClaimAction : uint8_t { None, Claim, Release };

struct TransmitClaimStep {
  ClaimAction action = ClaimAction::None;
  bool owner_dropped = false;  // the release moved the return state from owner to unknown
};

enum class RateRequestOutcome : uint8_t {
  Rejected,  // not 48000 or 96000: false to the caller
  Denied,    // another host owns the box: false
  SendNow,   // owner: send an announce and the rate request now; true
  Queued,    // unknown: queued until the first owner status or the deadline; wake the sender; true
};

// Result of storing a decided return state.
struct OwnershipChange {
  ReturnState old_state = ReturnState::Unknown;
  ReturnState new_state = ReturnState::Unknown;
  uint32_t rate_to_send = 0;  // a queued rate to send now (after an announce), else 0
  bool changed() const { return old_state != new_state; }
};

// The host's side of the claim and rate-request protocol of one transport: the return state,
// the claim windows and the queued rate. Every field is an atomic: the control side, the
// transmit thread and the receive thread use it without locks. Times are steady ns.
class ClaimState {
 public:
  static constexpr int64_t kClaimIntervalNs = 500'000'000;
  static constexpr int64_t kReleaseGraceNs = 1'999'999'999;  // window after the claim ends
  static constexpr int64_t kRateRequestTimeoutNs = 4'000'000'000;
  static constexpr int64_t kImmediateClaimGapNs = 100'000'000;  // least time between claims out of schedule

  ReturnState return_state() const { return ReturnState(return_state_.load()); }
  bool claiming() const { return claiming_.load() != 0; }
  uint32_t queued_rate() const { return queued_rate_.load(); }
  int64_t last_claim_sent() const { return last_claim_sent_.load(); }
  bool released() const { return released_.load() != 0; }

  // True while the transport keeps claiming: claiming, a queued rate before its deadline, or at
  // most 1,999,999,999 ns since the claim was switched off.
  bool claim_window_holds(int64_t now_ns) const;

  // At start: unknown state, no kick; returns true when a claim goes out now (claiming), else
  // marks the outputs released and forgets the claim-off time.
  bool on_start(int64_t now_ns);
  // At stop: returns true when a release must be sent (the state was owner); state unknown.
  bool on_stop();
  // Switches claiming; returns true when it changed (on: the transmit loop claims at its next
  // turn; off: the release follows when the grace window ends).
  bool set_claim(bool on, int64_t now_ns);
  // Notes a claim sent outside the transmit loop's schedule.
  void note_claim_sent(int64_t now_ns);
  // True when a claim asked for by the box's status or a new destination may go out now: at least
  // 100 ms since the last such claim.
  bool immediate_claim_allowed(int64_t now_ns) const;
  // Notes such a claim sent (also as the last claim sent).
  void note_immediate_claim(int64_t now_ns);
  // One transmit-loop turn: claim after a kick or every 500 ms while a window holds; one
  // release (owner becomes unknown) once no window holds.
  TransmitClaimStep on_transmit_turn(int64_t now_ns);
  // Asks for a sample rate (only 48000 and 96000).
  RateRequestOutcome request_rate(uint32_t rate, int64_t now_ns);
  // Stores a return state decided from a status; an owner result also takes the queued rate,
  // which is returned for sending when its deadline has not passed.
  OwnershipChange store_ownership(ReturnState decided, int64_t now_ns);

 private:
  std::atomic<uint8_t> return_state_{0};
  std::atomic<uint8_t> claiming_{0};
  std::atomic<uint8_t> claim_kick_{0};
  std::atomic<uint8_t> released_{0};
  std::atomic<uint32_t> queued_rate_{0};
  std::atomic<int64_t> rate_deadline_{0};
  std::atomic<int64_t> claim_off_time_{0};
  std::atomic<int64_t> last_claim_sent_{0};
  std::atomic<int64_t> last_immediate_claim_{INT64_MIN / 2};
};

}  // namespace kel::driver
