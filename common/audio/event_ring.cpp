/*
 * Builds each record on the stack and offers it to the ring; a refused record is lost and leaves
 * only a count.
 */
#include "common/audio/event_ring.h"

#include "platform/host_time.h"

namespace kel::driver {

bool EventRing::push(uint16_t kind, uint32_t value, int64_t t_ns) {
  EventRecord r;
  r.t_ns = t_ns;
  r.value = value;
  r.kind = kind;
  r.reserved = 0;
  if (ring_.push(r)) return true;
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool EventRing::push(uint16_t kind, uint32_t value) { return push(kind, value, kel::platform::wall_ns()); }

}  // namespace kel::driver
