/*
 * Applies random drops, swaps and duplicates to outgoing datagrams, with one buffer for a datagram
 * held back. The order of the random draws is part of what a seed repeats, so adding or moving a
 * draw changes existing runs.
 */
#include "tools/kel-box-emu/fault_injector.h"

#include <cstring>

#include "common/wire/audio_datagram.h"

namespace kel::boxemu {

FaultInjector::FaultInjector(const FaultSettings& settings, uint64_t seed)
    : settings_(settings), random_(seed), held_(kMaxDatagram) {}

bool FaultInjector::drop_block() {
  if (!random_.chance(settings_.drop_blocks_pct)) return false;
  ++counts_.dropped_blocks;
  return true;
}

void FaultInjector::emit_one(const uint8_t* d, size_t n, kel::driver::SendStep emit) const {
  kel::driver::AudioDatagramHeader h{};
  if (n >= sizeof h) std::memcpy(&h, d, sizeof h);
  emit(d, n, h.first_channel, h.channels);
}

void FaultInjector::pass(const uint8_t* d, size_t n, kel::driver::SendStep emit) {
  if (d == nullptr || n == 0) return;
  if (random_.chance(settings_.drop_slices_pct)) {
    ++counts_.dropped_slices;
    // Returning before the flush leaves a datagram held earlier waiting for the next one that gets
    // through.
    return;
  }
  if (held_length_ == 0 && n <= kMaxDatagram && random_.chance(settings_.reorder_pct)) {
    std::memcpy(held_.data(), d, n);
    held_length_ = n;
    ++counts_.reordered;
    return;
  }
  emit_one(d, n, emit);
  if (random_.chance(settings_.duplicate_pct)) {
    ++counts_.duplicated;
    emit_one(d, n, emit);
  }
  // With A held, B has just left and A follows here, which completes the swap.
  flush(emit);
}

void FaultInjector::flush(kel::driver::SendStep emit) {
  if (held_length_ == 0) return;
  const size_t n = held_length_;
  held_length_ = 0;
  emit_one(held_.data(), n, emit);
}

}  // namespace kel::boxemu
