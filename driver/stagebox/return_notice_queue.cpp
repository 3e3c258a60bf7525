/*
 * Passes notices through a ring of slots in which each side advances only its own counter, after
 * it has finished with the slot.
 */
#include "driver/stagebox/return_notice_queue.h"

namespace kel::driver {

bool ReturnNoticeQueue::push(const ReturnNotice& notice) {
  const uint32_t w = write_.load(std::memory_order_relaxed);
  // Unsigned subtraction survives counter wrap: write 2 and read 4294967290 give 8 queued.
  if (uint32_t(w - read_.load(std::memory_order_acquire)) >= kCapacity) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  slots_[w % kCapacity] = notice;
  write_.store(w + 1, std::memory_order_release);
  return true;
}

bool ReturnNoticeQueue::pop(ReturnNotice& out) {
  const uint32_t r = read_.load(std::memory_order_relaxed);
  if (write_.load(std::memory_order_acquire) == r) return false;
  out = slots_[r % kCapacity];
  read_.store(r + 1, std::memory_order_release);
  return true;
}

}  // namespace kel::driver
