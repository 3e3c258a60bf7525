#include "common/audio/sequence_jump_gate.h"

namespace kel::driver {

bool SequenceJumpGate::jump_confirmed(uint32_t sequence) {
  if (!have_reference_) {
    have_candidate_ = false;
    have_reference_ = true;
    return true;
  }
  // Taken only when a later datagram follows the candidate closely.
  const uint32_t step = sequence - candidate_;
  if (have_candidate_ && step != 0 && step <= max_step_) {
    have_candidate_ = false;
    return true;
  }
  have_candidate_ = true;
  candidate_ = sequence;
  strays_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

}  // namespace kel::driver
