/*
 * Applies random faults to outgoing datagrams: pass() loses one, holds it back in a single slot,
 * or emits it, perhaps twice, and then releases the one held.
 */
#include "tools/kel-mixer-emu/send_fault_injector.h"

#include <cstring>

namespace kel::mixeremu {

SendFaultInjector::SendFaultInjector(const SendFaults& faults, uint64_t seed)
    : faults_(faults), random_(seed), held_(kMaxHeld) {}

bool SendFaultInjector::drop_block() {
  if (!random_.chance(faults_.drop_blocks_pct)) return false;
  ++counts_.dropped_blocks;
  return true;
}

void SendFaultInjector::pass(const uint8_t* d, size_t n, const Emit& emit) {
  if (d == nullptr || n == 0) return;
  if (random_.chance(faults_.loss_pct)) {
    ++counts_.lost_datagrams;
    return;
  }
  // A datagram is held only while the slot is empty and it fits; a loss leaves the held one
  // waiting.
  if (held_length_ == 0 && n <= kMaxHeld && random_.chance(faults_.reorder_pct)) {
    std::memcpy(held_.data(), d, n);
    held_length_ = n;
    ++counts_.reordered;
    return;
  }
  emit(d, n);
  if (random_.chance(faults_.duplicate_pct)) {
    ++counts_.duplicated;
    emit(d, n);
  }
  flush(emit);
}

void SendFaultInjector::flush(const Emit& emit) {
  if (held_length_ == 0) return;
  const size_t n = held_length_;
  // Cleared before emitting, so a nested flush would find nothing held.
  held_length_ = 0;
  emit(held_.data(), n);
}

}  // namespace kel::mixeremu
