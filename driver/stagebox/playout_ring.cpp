#include "driver/stagebox/playout_ring.h"

#include <algorithm>
#include <cstring>

namespace kel::driver {

static_assert((PlayoutRing::kSamples & (PlayoutRing::kSamples - 1)) == 0, "positions wrap modulo the ring size");

PlayoutRing::PlayoutRing() : samples_(new float[kSamples]()) {}

void PlayoutRing::reset(uint32_t frame_width) {
  width_.store(frame_width ? frame_width : 1, std::memory_order_relaxed);
  write_.store(0, std::memory_order_release);
  read_.store(0, std::memory_order_release);
}

uint32_t PlayoutRing::level_samples() const {
  const uint32_t r = read_.load(std::memory_order_acquire);
  const uint32_t w = write_.load(std::memory_order_acquire);
  const uint32_t used = w - r;
  return used <= kSamples ? used : 0;
}

size_t PlayoutRing::write(const float* src, size_t samples) {
  if (src == nullptr || samples == 0) return 0;
  const uint32_t width = frame_width();
  const uint32_t w = write_.load(std::memory_order_relaxed);
  const uint32_t r = read_.load(std::memory_order_acquire);
  const uint32_t used = std::min<uint32_t>(w - r, kSamples);
  size_t n = std::min<size_t>(samples, kSamples - used);
  n -= n % width;
  if (n == 0) return 0;
  const uint32_t at = w % kSamples;
  const size_t first = std::min<size_t>(n, kSamples - at);
  std::memcpy(samples_.get() + at, src, first * sizeof(float));
  if (n > first) std::memcpy(samples_.get(), src + first, (n - first) * sizeof(float));
  write_.store(w + uint32_t(n), std::memory_order_release);
  return n;
}

uint32_t PlayoutRing::drop_frames(uint64_t frames) {
  const uint32_t width = frame_width();
  const uint32_t have = level_samples() / width;
  const uint32_t k = uint32_t(std::min<uint64_t>(frames, have));
  if (k == 0) return 0;
  read_.store(read_.load(std::memory_order_relaxed) + k * width, std::memory_order_release);
  return k;
}

uint32_t PlayoutRing::read_frames(float* dst, uint64_t frames) {
  if (dst == nullptr) return 0;
  const uint32_t width = frame_width();
  const uint32_t have = level_samples() / width;
  const uint32_t k = uint32_t(std::min<uint64_t>(frames, have));
  if (k == 0) return 0;
  const uint32_t r = read_.load(std::memory_order_relaxed);
  const size_t n = size_t(k) * width;
  const uint32_t at = r % kSamples;
  const size_t first = std::min<size_t>(n, kSamples - at);
  std::memcpy(dst, samples_.get() + at, first * sizeof(float));
  if (n > first) std::memcpy(dst + first, samples_.get(), (n - first) * sizeof(float));
  read_.store(r + uint32_t(n), std::memory_order_release);
  return k;
}

}  // namespace kel::driver
