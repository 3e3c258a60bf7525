/*
 * Passes float samples from one producer to one consumer through a power-of-two buffer without
 * locks. The producer works out the free space, copies in at most two pieces and then publishes
 * its index through commit; the consumer does the same with its own index. Apart from reset, each
 * index is stored by one side only. The release store on one side pairs with the acquire load on
 * the other, so the copied samples are visible before the index that covers them.
 */
#include "driver/bridge/sample_ring.h"

#include <algorithm>
#include <cstring>

namespace kel::driver {

SampleRing::SampleRing() : buffer_(new float[kCapacity]()) {}

uint32_t SampleRing::frame_width() const {
  const uint32_t w = frame_width_.load(std::memory_order_relaxed);
  return w == 0 ? 1 : w;
}

uint32_t SampleRing::fill() const {
  return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
}

uint32_t SampleRing::writable(uint32_t count) const {
  // The acquire on the consumer's index makes sure it has finished copying out before that space
  // is reused.
  const uint32_t used = write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire);
  const uint32_t free = used >= kCapacity ? 0 : kCapacity - used;
  const uint32_t m = std::min(count, free);
  // With 5 samples free, count 6 and a frame width of 2, this gives 4.
  return m - m % frame_width();
}

void SampleRing::commit(uint32_t count, uint32_t written) {
  write_.store(write_.load(std::memory_order_relaxed) + written, std::memory_order_release);
  written_samples_.fetch_add(written, std::memory_order_relaxed);
  // A count that is not a whole number of frames also counts: 5 samples at width 2 write 4 and add
  // one overrun.
  if (written < count) overruns_.fetch_add(1, std::memory_order_relaxed);
}

uint32_t SampleRing::write(const float* samples, uint32_t count) {
  const uint32_t m = samples == nullptr ? 0 : writable(count);
  const uint32_t pos = write_.load(std::memory_order_relaxed) & kMask;
  // From two samples before the end, a write of 6 puts 2 there and 4 at the start.
  const uint32_t first = std::min(m, kCapacity - pos);
  if (first != 0) std::memcpy(&buffer_[pos], samples, first * sizeof(float));
  if (m > first) std::memcpy(&buffer_[0], samples + first, (m - first) * sizeof(float));
  commit(count, m);
  return m;
}

uint32_t SampleRing::write_silence(uint32_t count) {
  const uint32_t m = writable(count);
  const uint32_t pos = write_.load(std::memory_order_relaxed) & kMask;
  const uint32_t first = std::min(m, kCapacity - pos);
  std::fill_n(&buffer_[pos], first, 0.0f);
  std::fill_n(&buffer_[0], m - first, 0.0f);
  commit(count, m);
  return m;
}

uint32_t SampleRing::read(float* dest, uint32_t max) {
  if (dest == nullptr) return 0;
  const uint32_t r = read_.load(std::memory_order_relaxed);
  // The difference stays right when the indices pass 2^32, because kCapacity divides 2^32.
  uint32_t n = std::min(max, write_.load(std::memory_order_acquire) - r);
  n -= n % frame_width();
  const uint32_t pos = r & kMask;
  const uint32_t first = std::min(n, kCapacity - pos);
  if (first != 0) std::memcpy(dest, &buffer_[pos], first * sizeof(float));
  if (n > first) std::memcpy(dest + first, &buffer_[0], (n - first) * sizeof(float));
  read_.store(r + n, std::memory_order_release);
  return n;
}

uint32_t SampleRing::discard(uint32_t max) {
  const uint32_t r = read_.load(std::memory_order_relaxed);
  uint32_t n = std::min(max, write_.load(std::memory_order_acquire) - r);
  n -= n % frame_width();
  read_.store(r + n, std::memory_order_release);
  return n;
}

void SampleRing::reset() {
  write_.store(0, std::memory_order_relaxed);
  read_.store(0, std::memory_order_relaxed);
}

}  // namespace kel::driver
