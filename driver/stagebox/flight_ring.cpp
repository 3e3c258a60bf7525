/*
 * A ring between one writer and one reader: push moves only write_, take and clear move only
 * read_, and both count on without being reset, the modulo picking the slot.
 */
#include "driver/stagebox/flight_ring.h"

namespace kel::driver {

FlightRing::FlightRing() : slots_(new FlightRecord[kCapacity]()) {}

bool FlightRing::push(const FlightRecord& record) {
  const uint32_t w = write_.load(std::memory_order_relaxed);
  // Unsigned subtraction survives counter wrap: write 2 and read 4294967294 give 4. A full ring
  // refuses the new record.
  if (uint32_t(w - read_.load(std::memory_order_acquire)) >= kCapacity) return false;
  slots_[w % kCapacity] = record;
  write_.store(w + 1, std::memory_order_release);
  return true;
}

size_t FlightRing::take(FlightRecord* out, size_t max) {
  if (out == nullptr || max == 0) return 0;
  const uint32_t r = read_.load(std::memory_order_relaxed);
  const uint32_t available = write_.load(std::memory_order_acquire) - r;
  const size_t n = max < available ? max : available;
  for (size_t i = 0; i < n; ++i) out[i] = slots_[(r + uint32_t(i)) % kCapacity];
  read_.store(r + uint32_t(n), std::memory_order_release);
  return n;
}

void FlightRing::clear() { read_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }

uint32_t FlightRing::fill() const {
  const uint32_t r = read_.load(std::memory_order_acquire);
  const uint32_t w = write_.load(std::memory_order_acquire);
  // Both counters may move between the two loads, so the difference can exceed the capacity and is
  // capped.
  return w - r < kCapacity ? w - r : kCapacity;
}

}  // namespace kel::driver
