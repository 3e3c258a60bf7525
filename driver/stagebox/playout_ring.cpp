/*
 * Moves interleaved samples from one writer to one reader through a circular buffer; the positions
 * count up from the last reset, and their remainder by the capacity gives the slot. Each side
 * copies first and then publishes its own position with release, because the other side may use
 * the samples or the freed space as soon as it sees the new position. The writer either calls
 * write, or fills the span from writable_span and then calls commit.
 */
#include "driver/stagebox/playout_ring.h"

#include <algorithm>
#include <cstring>

namespace kel::driver {

PlayoutRing::PlayoutRing() : samples_(new float[kSamples]()), capacity_(kSamples) {}

void PlayoutRing::reset(uint32_t frame_width) {
  width_.store(frame_width ? frame_width : 1, std::memory_order_relaxed);
  write_.store(0, std::memory_order_release);
  read_.store(0, std::memory_order_release);
}

bool PlayoutRing::reserve(size_t samples) {
  if (samples <= capacity_samples()) return false;
  // Frees the old array, so a span obtained from writable_span before this call must no longer be
  // used.
  samples_.reset(new float[samples]());
  capacity_.store(samples, std::memory_order_relaxed);
  write_.store(0, std::memory_order_release);
  read_.store(0, std::memory_order_release);
  return true;
}

uint32_t PlayoutRing::level_samples() const {
  // Loading the read position first keeps it from overtaking the write position while both sides
  // run. If both advance between the two loads, the difference can exceed the capacity, and the
  // level then reads as 0.
  const uint64_t r = read_.load(std::memory_order_acquire);
  const uint64_t w = write_.load(std::memory_order_acquire);
  const uint64_t used = w - r;
  return used <= capacity_samples() ? uint32_t(used) : 0;
}

size_t PlayoutRing::write(const float* src, size_t samples) {
  if (src == nullptr || samples == 0) return 0;
  const uint32_t width = frame_width();
  const uint64_t w = write_.load(std::memory_order_relaxed);
  const uint64_t r = read_.load(std::memory_order_acquire);
  const size_t capacity = capacity_samples();
  const uint64_t used = std::min<uint64_t>(w - r, capacity);
  size_t n = std::min<size_t>(samples, size_t(capacity - used));
  // A frame is never stored in part: at width 6, filling an empty ring of 65536 samples stops at
  // 65532.
  n -= n % width;
  if (n == 0) return 0;
  const size_t at = size_t(w % capacity);
  const size_t first = std::min<size_t>(n, capacity - at);
  std::memcpy(samples_.get() + at, src, first * sizeof(float));
  // The rest continues at the start of the array; the capacity need not be a multiple of the
  // width, so a frame may straddle the end.
  if (n > first) std::memcpy(samples_.get(), src + first, (n - first) * sizeof(float));
  write_.store(w + n, std::memory_order_release);
  return n;
}

float* PlayoutRing::writable_span(size_t samples) {
  const uint32_t width = frame_width();
  if (samples == 0 || samples % width != 0) return nullptr;
  const uint64_t w = write_.load(std::memory_order_relaxed);
  const uint64_t r = read_.load(std::memory_order_acquire);
  const size_t capacity = capacity_samples();
  const uint64_t used = std::min<uint64_t>(w - r, capacity);
  if (samples > capacity - used) return nullptr;
  const size_t at = size_t(w % capacity);
  // Free space on both sides of the array's end does not count as one span: at slot 65000 of
  // 65536, a request for 600 samples is refused.
  if (samples > capacity - at) return nullptr;
  return samples_.get() + at;
}

void PlayoutRing::commit(size_t samples) {
  write_.store(write_.load(std::memory_order_relaxed) + samples, std::memory_order_release);
}

uint32_t PlayoutRing::drop_frames(uint64_t frames) {
  const uint32_t width = frame_width();
  const uint32_t have = level_samples() / width;
  const uint32_t k = uint32_t(std::min<uint64_t>(frames, have));
  if (k == 0) return 0;
  read_.store(read_.load(std::memory_order_relaxed) + uint64_t(k) * width, std::memory_order_release);
  return k;
}

uint32_t PlayoutRing::read_frames(float* dst, uint64_t frames) {
  if (dst == nullptr) return 0;
  const uint32_t width = frame_width();
  const uint32_t have = level_samples() / width;
  const uint32_t k = uint32_t(std::min<uint64_t>(frames, have));
  if (k == 0) return 0;
  const uint64_t r = read_.load(std::memory_order_relaxed);
  const size_t capacity = capacity_samples();
  const size_t n = size_t(k) * width;
  const size_t at = size_t(r % capacity);
  const size_t first = std::min<size_t>(n, capacity - at);
  std::memcpy(dst, samples_.get() + at, first * sizeof(float));
  if (n > first) std::memcpy(dst + first, samples_.get(), (n - first) * sizeof(float));
  read_.store(r + n, std::memory_order_release);
  return k;
}

}  // namespace kel::driver
