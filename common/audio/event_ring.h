#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/audio/event_record.h"
#include "common/concurrency/spsc_ring.h"

namespace kel::driver {

// Single-producer single-consumer ring of 1024 EventRecords. The producer (one real-time thread)
// pushes without locking or allocating and counts what finds the ring full; the consumer (the dump)
// takes records in order.
class EventRing {
 public:
  static constexpr uint32_t kCapacity = 1024;

  EventRing() = default;
  EventRing(const EventRing&) = delete;
  EventRing& operator=(const EventRing&) = delete;

  // Producer: appends {t_ns, value, kind}; returns false and counts a drop when the ring is full.
  bool push(uint16_t kind, uint32_t value, int64_t t_ns);
  // Producer: the same, stamped with the wall clock now.
  bool push(uint16_t kind, uint32_t value);

  // Consumer: copies up to max oldest records into out and removes them; returns how many.
  size_t take(EventRecord* out, size_t max) { return ring_.take(out, max); }

  // Consumer: records waiting.
  uint32_t fill() const { return ring_.fill(); }

  // Records dropped because the ring was full since the last call; resets the count.
  uint64_t take_dropped() { return dropped_.exchange(0, std::memory_order_relaxed); }

 private:
  kel::SpscRing<EventRecord, kCapacity> ring_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace kel::driver
