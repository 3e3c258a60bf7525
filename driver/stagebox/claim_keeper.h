#pragma once
#include <atomic>
#include <cstdint>

#include "driver/stagebox/claim_state.h"
#include "driver/stagebox/echo_ring.h"
#include "driver/stagebox/return_notice_queue.h"

namespace kel::driver {

// What the receive path asks of the transmit thread, taken in one piece.
struct ClaimRequests {
  bool claim_now = false;  // claim the box at once (a new port, a refresh, a box back from quiet)
  uint32_t rate = 0;       // a queued rate to send now (after an announce); 0 = none
};

// The host's claim on one box as the three threads share it: the claim and rate-request state, the
// echo ring, this host's identity, the first-audio measurement, the destination the last claim went
// to, when the box was last heard, the return-state changes for the notifier, and one mailbox in
// which the receive thread leaves its requests for the transmit thread. Every field is an atomic or
// a lock-free queue; nothing here blocks or allocates.
class ClaimKeeper {
 public:
  // A box that sent nothing for this long (it sends its status at least twice a second) is gone:
  // while it is claimed, its audio waits until it is heard again and claimed first.
  static constexpr int64_t kBoxQuietNs = 1'000'000'000;

  ClaimState& state() { return state_; }
  const ClaimState& state() const { return state_; }
  EchoRing& echo() { return echo_; }
  const EchoRing& echo() const { return echo_; }
  // Written by the receive thread, read by the notifier.
  ReturnNoticeQueue& notices() { return notices_; }

  // Control side, at start with the threads stopped: forgets the last run's claim and
  // measurements; true when a claim goes out now.
  bool on_start(int64_t now_ns, uint32_t host_uid);
  // Control side: switches claiming on; false when it already was. A new claim forgets when the
  // box was heard and starts the first-audio measurement.
  bool begin_claim(int64_t now_ns);

  uint32_t host_uid() const { return host_uid_.load(std::memory_order_relaxed); }

  // Receive thread: asks the transmit thread for a claim at its next turn.
  void ask_claim();
  // Receive thread: hands a queued rate to the transmit thread.
  void hand_rate(uint32_t rate);
  // Transmit thread: takes what the receive path asked for; a claim request stays in the mailbox
  // unless claim_allowed.
  ClaimRequests take_requests(bool claim_allowed);

  // Transmit thread: the destination the last claim went to (0: none since start or since the
  // box came back from quiet).
  void note_claimed(uint64_t endpoint) { claimed_endpoint_.store(endpoint, std::memory_order_release); }
  uint64_t claimed_endpoint() const { return claimed_endpoint_.load(std::memory_order_acquire); }

  // Receive thread: a datagram from the box's address came in at now; a box back after going quiet
  // while claimed is claimed again (true), as a box on a new address is.
  bool note_heard(int64_t now_ns);
  // Steady ns the box was last heard; 0 before one since start, since the claim began or since the
  // address changed.
  int64_t heard_ns() const { return box_heard_ns_.load(std::memory_order_relaxed); }
  // Control side: the box's address changed.
  void forget_heard() { box_heard_ns_.store(0, std::memory_order_relaxed); }
  // True while a box heard before has been quiet longer than kBoxQuietNs and is claimed.
  bool box_gone_quiet(int64_t now_ns) const;

  // Transmit thread: audio left at now; the first time since the claim began, the delay is kept.
  void note_audio_sent(int64_t now_ns);
  // True once per arrival of the first audio after the claim began, with its delay in ms and the
  // return state when the claim began.
  bool take_first_audio(int32_t* first_audio_ms, ReturnState* state_at_claim);
  int32_t first_audio_ms() const { return first_audio_ms_.load(std::memory_order_relaxed); }

 private:
  static constexpr uint64_t kClaimBit = uint64_t{1} << 32;

  ClaimState state_;
  EchoRing echo_;
  ReturnNoticeQueue notices_;
  std::atomic<uint32_t> host_uid_{0};
  std::atomic<int64_t> claim_epoch_{0};
  std::atomic<int32_t> first_audio_ms_{-1};
  std::atomic<uint8_t> state_at_claim_{0};
  std::atomic<uint8_t> awaiting_first_audio_{0};
  // The receive path's requests: kClaimBit for a claim now, the low 32 bits a rate to send.
  std::atomic<uint64_t> mailbox_{0};
  std::atomic<uint64_t> claimed_endpoint_{0};
  // Written by the receive thread, cleared by the control side.
  std::atomic<int64_t> box_heard_ns_{0};
};

}  // namespace kel::driver
