/*
 * Fills a fixed array of read records on one thread and hands the finished set to another, with
 * the state word deciding who may touch the array. Arming opens it to commits, the last commit
 * closes it as full, and a successful take copies it out and returns it to idle.
 */
#include "driver/stagebox/start_trace.h"

namespace kel::driver {

StartTrace::StartTrace() : records_(new StartTraceRecord[kCapacity]()) {}

void StartTrace::arm() {
  uint8_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    // Any other state is overwritten: arming again drops a partial or untaken full trace, while a
    // running copy is left alone.
    if (s == kTaking) return;
    if (state_.compare_exchange_weak(s, kRecording, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  length_.store(0, std::memory_order_release);
}

void StartTrace::commit(const StartTraceRecord& record) {
  if (state_.load(std::memory_order_acquire) != kRecording) return;
  const uint32_t n = length_.load(std::memory_order_relaxed);
  if (n < kCapacity) {
    records_[n] = record;
    length_.store(n + 1, std::memory_order_release);
    if (n + 1 < kCapacity) return;
  }
  uint8_t expected = kRecording;
  state_.compare_exchange_strong(expected, kFull, std::memory_order_acq_rel, std::memory_order_acquire);
}

bool StartTrace::take(std::vector<StartTraceRecord>& out) {
  uint8_t expected = kFull;
  if (!state_.compare_exchange_strong(expected, kTaking, std::memory_order_acq_rel, std::memory_order_acquire))
    return false;
  const uint32_t n = length_.load(std::memory_order_acquire);
  try {
    out.assign(records_.get(), records_.get() + n);
  } catch (...) {
    // Out of memory: the trace stays complete for a later take.
    state_.store(kFull, std::memory_order_release);
    return false;
  }
  state_.store(kIdle, std::memory_order_release);
  return true;
}

}  // namespace kel::driver
