#include "common/audio/event_ring.h"

#include <algorithm>

#include "platform/host_time.h"

namespace kel::driver {

static_assert((EventRing::kCapacity & (EventRing::kCapacity - 1)) == 0, "the counters wrap modulo the capacity");

bool EventRing::push(uint16_t kind, uint32_t value, int64_t t_ns) {
  const uint32_t w = write_.load(std::memory_order_relaxed);
  const uint32_t r = read_.load(std::memory_order_acquire);
  if (uint32_t(w - r) >= kCapacity) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  EventRecord& slot = slots_[w % kCapacity];
  slot.t_ns = t_ns;
  slot.value = value;
  slot.kind = kind;
  slot.reserved = 0;
  write_.store(w + 1, std::memory_order_release);
  return true;
}

bool EventRing::push(uint16_t kind, uint32_t value) { return push(kind, value, kel::platform::wall_ns()); }

size_t EventRing::take(EventRecord* out, size_t max) {
  if (out == nullptr || max == 0) return 0;
  const uint32_t r = read_.load(std::memory_order_relaxed);
  const uint32_t w = write_.load(std::memory_order_acquire);
  const size_t n = std::min<size_t>(max, uint32_t(w - r));
  for (size_t i = 0; i < n; ++i) out[i] = slots_[(r + i) % kCapacity];
  read_.store(r + uint32_t(n), std::memory_order_release);
  return n;
}

uint32_t EventRing::fill() const {
  // read first: write only grows and read never passes it, so the difference cannot underflow.
  const uint32_t r = read_.load(std::memory_order_acquire);
  const uint32_t w = write_.load(std::memory_order_acquire);
  return std::min<uint32_t>(w - r, kCapacity);
}

}  // namespace kel::driver
