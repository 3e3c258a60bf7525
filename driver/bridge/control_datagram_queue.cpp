/*
 * Passes records through a ring indexed by two ever-growing counters, each written by one side
 * only.
 */
#include "driver/bridge/control_datagram_queue.h"

#include <cstring>

namespace kel::driver {

bool ControlDatagramQueue::push(const uint8_t* data, size_t length) {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  // Tail minus head is the fill level; the acquire ensures the consumer has finished copying a
  // slot before it is reused.
  if (data == nullptr || length > kMaxLength || tail - head_.load(std::memory_order_acquire) >= kCapacity) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  Entry& e = entries_[tail % kCapacity];
  e.length = uint8_t(length);
  std::memcpy(e.bytes, data, length);
  // Publishes the record only after its bytes are written.
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

bool ControlDatagramQueue::pop(Entry* out) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  if (out == nullptr || head == tail_.load(std::memory_order_acquire)) return false;
  *out = entries_[head % kCapacity];
  head_.store(head + 1, std::memory_order_release);
  return true;
}

}  // namespace kel::driver
