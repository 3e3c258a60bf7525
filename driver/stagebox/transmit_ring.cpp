/*
 * Moves interleaved samples from one writer to one reader through power-of-two memory, using
 * free-running positions that are masked into slots. Each side enters, copies and leaves; whole
 * frames are moved, so both positions stay on frame boundaries. A control-side reset pairs
 * try_quiesce() with reset_and_release(), which may replace the memory, while the writer's own
 * reset moves only positions. Both kinds of reset share one claim and one flag that turns new
 * entrants away.
 */
#include "driver/stagebox/transmit_ring.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace kel::driver {

uint32_t TransmitRing::capacity_for(uint32_t channels) {
  // For 14 channels this is 14 x 8192 = 114688 samples, which rounds up to 131072; up to 8
  // channels stay at the 65536 minimum.
  const uint64_t wanted = uint64_t(channels != 0 ? channels : 1) * kFramesPerChannel;
  uint64_t capacity = kMinSamples;
  while (capacity < wanted && capacity < (uint64_t(1) << 31)) capacity <<= 1;
  return uint32_t(capacity);
}

TransmitRing::TransmitRing() : samples_(new float[kMinSamples]()) {}

bool TransmitRing::writer_enter() {
  if (resetting_.load(std::memory_order_seq_cst) != 0) return false;
  writers_in_.fetch_add(1, std::memory_order_seq_cst);
  // The second look closes the gap between the first check and the count. A reset sets its flag
  // before reading the counts, so in the single sequentially consistent order either the reset
  // sees this entry or this load sees the flag.
  if (resetting_.load(std::memory_order_seq_cst) != 0) {
    writers_in_.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  }
  return true;
}

bool TransmitRing::reader_enter() {
  if (resetting_.load(std::memory_order_seq_cst) != 0) return false;
  busy_.fetch_add(1, std::memory_order_seq_cst);
  if (resetting_.load(std::memory_order_seq_cst) != 0) {
    busy_.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  }
  return true;
}

uint32_t TransmitRing::fill_samples() const {
  // The read position is loaded first: the other way round, a reader advancing in between could
  // pass the older write position and make the difference wrap. Movement between the loads can now
  // only overstate the fill, which the clamp limits.
  const uint32_t r = read_.load(std::memory_order_acquire);
  const uint32_t w = write_.load(std::memory_order_acquire);
  const uint32_t used = w - r;
  const uint32_t capacity = this->capacity();
  return used < capacity ? used : capacity;
}

void TransmitRing::copy_stored(float* dst, uint32_t end_slot, size_t samples) const {
  const uint32_t capacity = this->capacity();
  if (dst == nullptr || samples == 0 || samples > capacity || end_slot > capacity) return;
  if (samples <= end_slot) {
    std::memcpy(dst, samples_.get() + (end_slot - samples), samples * sizeof(float));
    return;
  }
  // With 65536 slots, end_slot 10 and 28 samples, 18 come from slot 65518 onwards and the last 10
  // from the start.
  const size_t wrapped = samples - end_slot;
  std::memcpy(dst, samples_.get() + (capacity - wrapped), wrapped * sizeof(float));
  std::memcpy(dst + wrapped, samples_.get(), end_slot * sizeof(float));
}

size_t TransmitRing::write(const float* src, size_t n) {
  if (src == nullptr || n == 0) return 0;
  const uint32_t w = write_.load(std::memory_order_relaxed);
  const uint32_t used = w - read_.load(std::memory_order_acquire);
  const uint32_t capacity = this->capacity();
  const size_t free = used < capacity ? capacity - used : 0;
  const uint32_t width = frame();
  size_t k = n < free ? n : free;
  // A partial frame would shift the channels of everything after it; with 30 samples free and 14
  // per frame, 28 are written.
  k -= k % width;
  const uint32_t slot = w & (capacity - 1);
  const size_t first = k < capacity - slot ? k : capacity - slot;
  std::memcpy(samples_.get() + slot, src, first * sizeof(float));
  if (k > first) std::memcpy(samples_.get(), src + first, (k - first) * sizeof(float));
  // The release store follows the copies, so a reader that acquires this position also sees the
  // samples behind it.
  write_.store(w + uint32_t(k), std::memory_order_release);
  if (k < n) full_dropped_samples_.fetch_add(n - k, std::memory_order_relaxed);
  return k;
}

size_t TransmitRing::read(float* dst, size_t n) {
  if (dst == nullptr || n == 0) return 0;
  const uint32_t r = read_.load(std::memory_order_relaxed);
  const uint32_t fill = write_.load(std::memory_order_acquire) - r;
  const uint32_t width = frame();
  size_t k = n < fill ? n : fill;
  k -= k % width;
  const uint32_t capacity = this->capacity();
  const uint32_t slot = r & (capacity - 1);
  const size_t first = k < capacity - slot ? k : capacity - slot;
  std::memcpy(dst, samples_.get() + slot, first * sizeof(float));
  if (k > first) std::memcpy(dst + first, samples_.get(), (k - first) * sizeof(float));
  // Advancing only after the copy keeps the writer from reusing these slots while they are still
  // being read.
  read_.store(r + uint32_t(k), std::memory_order_release);
  return k;
}

bool TransmitRing::try_quiesce(uint32_t timeout_ms) {
  bool expected = false;
  if (!reset_claim_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    quiesce_timeouts_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  resetting_.store(1, std::memory_order_seq_cst);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (writers_in_.load(std::memory_order_seq_cst) != 0 || busy_.load(std::memory_order_seq_cst) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The flag drops before the claim is released; in the opposite order this store could clear
      // the flag of the next reset to take the claim.
      resetting_.store(0, std::memory_order_seq_cst);
      quiesce_timeouts_.fetch_add(1, std::memory_order_relaxed);
      reset_claim_.store(false, std::memory_order_release);
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

void TransmitRing::reset_and_release(uint32_t channels) {
  const uint32_t wanted = capacity_for(channels);
  if (wanted > capacity()) {
    // What the writer stored stays where it was (copy_stored may still ask for it).
    std::unique_ptr<float[]> grown(new float[wanted]());
    std::memcpy(grown.get(), samples_.get(), size_t(capacity()) * sizeof(float));
    samples_ = std::move(grown);
    capacity_.store(wanted, std::memory_order_relaxed);
  }
  reset_positions(channels);
  // Lowering the flag publishes the relaxed stores above: a side that reads 0 here and enters sees
  // the new memory, positions and framing.
  resetting_.store(0, std::memory_order_seq_cst);
  reset_claim_.store(false, std::memory_order_release);
}

bool TransmitRing::writer_try_reset(uint32_t channels) {
  bool expected = false;
  if (!reset_claim_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  resetting_.store(1, std::memory_order_seq_cst);
  // Only the reader is checked, since the caller is the sole writer and must be outside. A busy
  // reader makes the attempt fail with positions and framing unchanged.
  const bool reader_inside = busy_.load(std::memory_order_seq_cst) != 0;
  if (!reader_inside) reset_positions(channels);
  resetting_.store(0, std::memory_order_seq_cst);
  reset_claim_.store(false, std::memory_order_release);
  return !reader_inside;
}

void TransmitRing::reset_positions(uint32_t channels) {
  write_.store(0, std::memory_order_relaxed);
  read_.store(0, std::memory_order_relaxed);
  channels_.store(channels, std::memory_order_relaxed);
  frame_.store(channels != 0 ? channels : 1, std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_relaxed);
  reset_pending_.store(0, std::memory_order_relaxed);
}

}  // namespace kel::driver
