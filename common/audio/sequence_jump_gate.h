#pragma once
#include <atomic>
#include <cstdint>

namespace kel::driver {

// Keeps one stray datagram from moving a stream: a sequence further ahead of the one due than the
// stream conceals losses over is followed only once a second datagram, no further than that beyond
// it, confirms the jump. Steps back and smaller steps ahead always pass. Sequences compare in serial
// (wrap-around) arithmetic. One thread (the receive path) calls admit() and forget(); strays() may
// be read from any thread.
class SequenceJumpGate {
 public:
  // max_step: the furthest step ahead of the sequence due that passes without confirmation.
  explicit SequenceJumpGate(uint32_t max_step) : max_step_(max_step) {}

  // True when the stream may take sequence while expected is the one due next; the first sequence
  // after construction or forget() always passes and makes expected meaningful. False, counted in
  // strays(), for a jump ahead that no earlier datagram confirmed (it becomes the one that the next
  // datagram may confirm).
  bool admit(uint32_t sequence, uint32_t expected) {
    const uint32_t ahead = sequence - expected;
    if (have_reference_ && (ahead <= max_step_ || ahead >= 0x80000000u)) {
      have_candidate_ = false;
      return true;
    }
    return jump_confirmed(sequence);
  }
  // Forgets the reference and any jump waiting for confirmation: the next sequence passes.
  void forget() {
    have_reference_ = false;
    have_candidate_ = false;
  }
  // Datagrams refused as unconfirmed jumps.
  uint64_t strays() const { return strays_.load(std::memory_order_relaxed); }
  uint32_t max_step() const { return max_step_; }

 private:
  bool jump_confirmed(uint32_t sequence);

  const uint32_t max_step_;
  bool have_reference_ = false;
  bool have_candidate_ = false;
  uint32_t candidate_ = 0;
  std::atomic<uint64_t> strays_{0};
};

}  // namespace kel::driver
