/*
 * Publishes a record under a sequence lock: store makes the counter odd while it replaces the
 * words and even again afterwards, and load repeats its copy until it finds the same even count
 * before and after.
 */
#include "driver/stagebox/published_geometry.h"

#include <cstring>
#include <thread>

namespace kel::driver {

void PublishedGeometry::store(const StageboxGeometry& geometry) {
  uint64_t words[kWords] = {};
  std::memcpy(words, &geometry, sizeof geometry);
  const uint32_t s = sequence_.load(std::memory_order_relaxed);
  sequence_.store(s + 1, std::memory_order_relaxed);
  // Orders the odd count ahead of the word stores; without it a reader could accept a mix of old
  // and new words.
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
  sequence_.store(s + 2, std::memory_order_release);
}

StageboxGeometry PublishedGeometry::load() const {
  uint64_t words[kWords];
  for (;;) {
    const uint32_t before = sequence_.load(std::memory_order_acquire);
    if ((before & 1u) != 0) {
      std::this_thread::yield();
      continue;
    }
    for (size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == before) break;
  }
  StageboxGeometry g;
  std::memcpy(&g, words, sizeof g);
  return g;
}

}  // namespace kel::driver
