/*
 * Shares a word and its valid flag through a sequence counter that is odd while a writer is
 * inside. Writers claim the counter, store both values and release it; readers copy and retry if
 * it moved.
 */
#include "driver/bridge/published_send_window.h"

#include <thread>

namespace kel::driver {

bool PublishedSendWindow::try_claim() {
  uint32_t s = sequence_.load(std::memory_order_relaxed);
  if (s & 1u) return false;
  return sequence_.compare_exchange_strong(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed);
}

// Call only after try_claim succeeded: the increment turns the odd count even, say 5 to 6, and
// lets others in.
void PublishedSendWindow::store_and_release(uint64_t word, bool valid) {
  std::atomic_thread_fence(std::memory_order_release);
  word_.store(word, std::memory_order_relaxed);
  valid_.store(valid ? 1 : 0, std::memory_order_relaxed);
  sequence_.fetch_add(1, std::memory_order_release);
}

void PublishedSendWindow::publish(uint64_t word, bool valid) {
  for (unsigned spins = 0; !try_claim(); ++spins) {
    if (spins > 64) std::this_thread::yield();
  }
  store_and_release(word, valid);
}

// Each failed claim uses up one attempt without yielding; with 0 attempts it returns false at
// once.
bool PublishedSendWindow::try_publish(uint64_t word, bool valid, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    if (try_claim()) {
      store_and_release(word, valid);
      return true;
    }
  }
  return false;
}

PublishedSendWindow::Snapshot PublishedSendWindow::read() const {
  for (;;) {
    const uint32_t before = sequence_.load(std::memory_order_acquire);
    if (before & 1u) continue;
    Snapshot s;
    s.word = word_.load(std::memory_order_relaxed);
    s.valid = valid_.load(std::memory_order_relaxed) != 0;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == before) return s;
  }
}

}  // namespace kel::driver
