/*
 * Moves float samples between two threads without a lock. The producer advances only head_ and the
 * consumer only tail_, both running counters that are masked into an index on access, so their
 * difference is the fill level.
 */
#include "tools/kel-hal-host/sample_ring.h"

namespace kel::halhost {
namespace {

size_t round_up_pow2(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

SampleRing::SampleRing(size_t capacity)
    : data_(new float[round_up_pow2(capacity < 2 ? 2 : capacity)]()), mask_(round_up_pow2(capacity < 2 ? 2 : capacity) - 1) {}

bool SampleRing::push_frames(const float* src, uint32_t frames, uint32_t src_channels, uint32_t dst_channels) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  const uint64_t tail = tail_.load(std::memory_order_acquire);
  const uint64_t need = uint64_t(frames) * dst_channels;
  // With capacity 8, head 10 and tail 4, two slots are free, so a need of 3 is refused before
  // anything is written.
  if (need > capacity() - (head - tail)) return false;
  uint64_t w = head;
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < dst_channels; ++c, ++w)
      data_[w & mask_] = c < src_channels ? src[size_t(f) * src_channels + c] : 0.0f;
  }
  // Release order makes the samples visible before the new head, so a consumer that acquires head_
  // can read them.
  head_.store(w, std::memory_order_release);
  return true;
}

size_t SampleRing::pop(float* out, size_t max) {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  const uint64_t head = head_.load(std::memory_order_acquire);
  size_t n = size_t(head - tail);
  if (n > max) n = max;
  for (size_t i = 0; i < n; ++i) out[i] = data_[(tail + i) & mask_];
  // The slots are handed back only after they have been copied out, or the producer could
  // overwrite them mid-read.
  tail_.store(tail + n, std::memory_order_release);
  return n;
}

size_t SampleRing::readable() const {
  return size_t(head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire));
}

}  // namespace kel::halhost
