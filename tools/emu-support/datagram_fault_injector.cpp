/*
 * Runs each datagram through the drop, hold-back and duplicate decisions in that order, with a
 * single slot for a held one. If A is held and B passes, B leaves first and A follows; a datagram
 * held at the end leaves only through flush.
 */
#include "tools/emu-support/datagram_fault_injector.h"

#include <cstring>

namespace kel::emu {

DatagramFaultInjector::DatagramFaultInjector(const DatagramFaults& faults, uint64_t seed, size_t max_held)
    : faults_(faults), random_(seed), held_(max_held) {}

bool DatagramFaultInjector::drop_block() {
  if (!random_.chance(faults_.drop_blocks_pct)) return false;
  ++counts_.dropped_blocks;
  return true;
}

void DatagramFaultInjector::pass(const uint8_t* d, size_t n, DatagramSink emit) {
  if (d == nullptr || n == 0) return;
  if (random_.chance(faults_.drop_datagrams_pct)) {
    ++counts_.dropped_datagrams;
    return;
  }
  if (held_length_ == 0 && n <= held_.size() && random_.chance(faults_.reorder_pct)) {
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

void DatagramFaultInjector::flush(DatagramSink emit) {
  if (held_length_ == 0) return;
  const size_t n = held_length_;
  // Cleared before the call, so holding() is already false while the sink runs.
  held_length_ = 0;
  emit(held_.data(), n);
}

}  // namespace kel::emu
