/*
 * Passes one channel from the IO thread to a checker through a ring with one writer and one
 * reader. capture() advances write_ and drain() advances read_; both counters run freely and are
 * masked on access, so their difference is the fill even after they wrap at 2^32. start() and
 * stop() take control_mutex_ and join the old thread before touching the checker, which has no
 * lock of its own for feeding samples.
 */
#include "common/test_signal/prbs_verifier.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace kel::driver {

PrbsVerifier::PrbsVerifier(bool own_thread) : own_thread_(own_thread), ring_(new float[kRingSamples]()) {}

PrbsVerifier::~PrbsVerifier() { stop(); }

bool PrbsVerifier::start(uint32_t channel, uint32_t seed, uint32_t length) {
  std::lock_guard<std::mutex> control(control_mutex_);
  stop_locked();
  if (length > PrbsReference::kMaxLength) return false;
  start_seed_ = seed;
  start_length_ = length;
  checker_.clear();
  if (!own_thread_ && !checker_.prepare_reference(seed, length)) return false;
  // Moving read_ up to write_ discards leftovers; the old reader has been joined, so nothing else
  // advances read_ here.
  read_.store(write_.load(std::memory_order_acquire), std::memory_order_release);
  captured_.store(0, std::memory_order_relaxed);
  dropped_.store(0, std::memory_order_relaxed);
  // Clamped, not truncated: 70000 becomes 65535, where a plain cast would select channel 4464.
  channel_.store(uint16_t(std::min<uint32_t>(channel, 0xFFFF)), std::memory_order_relaxed);
  running_.store(true, std::memory_order_release);
  // Set last with release, so a capture() that sees it also sees the channel stored above.
  enabled_.store(true, std::memory_order_release);
  if (!own_thread_) return true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception&) {  // no thread, or no memory for one
    enabled_.store(false, std::memory_order_release);
    running_.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

void PrbsVerifier::stop() {
  std::lock_guard<std::mutex> control(control_mutex_);
  stop_locked();
}

void PrbsVerifier::stop_locked() {
  enabled_.store(false, std::memory_order_release);
  {
    // Holding wake_mutex_ keeps the change from falling between the thread's test of running_ and
    // its sleep, where the notification would be lost and stopping would wait out the interval.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    running_.store(false, std::memory_order_release);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Comes after the join because the thread's final drain can still gain a lock.
  checker_.drop_lock();
}

bool PrbsVerifier::build_reference(uint32_t seed, uint32_t length) {
  std::lock_guard<std::mutex> control(control_mutex_);
  if (running_.load(std::memory_order_acquire)) return false;
  return checker_.reset(seed, length);
}

void PrbsVerifier::run() {
  checker_.prepare_reference(start_seed_, start_length_);
  while (running_.load(std::memory_order_acquire)) {
    drain();
    std::unique_lock<std::mutex> lock(wake_mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(kPassIntervalMs),
                   [this] { return !running_.load(std::memory_order_acquire); });
  }
  drain();
}

void PrbsVerifier::drain() {
  if (checker_.reference().empty()) return;
  float chunk[kDrainSamples];
  for (;;) {
    const uint32_t r = read_.load(std::memory_order_relaxed);
    const uint32_t fill = write_.load(std::memory_order_acquire) - r;
    if (fill == 0) return;
    const uint32_t n = std::min(fill, kDrainSamples);
    const uint32_t at = r & kRingMask;
    // Splits the copy at the ring's end: at = 65000 with n = 1024 takes 536 samples there and 488
    // from the start.
    const uint32_t first = std::min(n, kRingSamples - at);
    std::copy_n(ring_.get() + at, first, chunk);
    std::copy_n(ring_.get(), n - first, chunk + first);
    // The samples are in chunk by now, so the space goes back to the IO thread before the slower
    // checking.
    read_.store(r + n, std::memory_order_release);
    for (uint32_t i = 0; i < n; ++i) checker_.check_sample(chunk[i]);
  }
}

void PrbsVerifier::capture(const float* frames, uint32_t frame_count, uint32_t channels) {
  if (!frames || !enabled_.load(std::memory_order_acquire)) return;
  const uint32_t c = channel_.load(std::memory_order_relaxed);
  if (c >= channels) return;
  float* ring = ring_.get();
  uint32_t done = 0;
  while (done < frame_count) {
    const uint32_t chunk = std::min(kCaptureChunkFrames, frame_count - done);
    const uint32_t w = write_.load(std::memory_order_relaxed);
    const uint32_t fill = w - read_.load(std::memory_order_acquire);
    const uint32_t space = fill >= kRingSamples ? 0 : kRingSamples - fill;
    const uint32_t m = std::min(chunk, space);
    const float* src = frames + size_t(done) * channels + c;
    for (uint32_t j = 0; j < m; ++j) ring[(w + j) & kRingMask] = src[size_t(j) * channels];
    write_.store(w + m, std::memory_order_release);
    captured_.fetch_add(m, std::memory_order_relaxed);
    if (m < chunk) {
      // Counts the rest of the call too: of 1000 frames, with done = 512 and m = 100, 388 are
      // dropped.
      dropped_.fetch_add(frame_count - done - m, std::memory_order_relaxed);
      return;
    }
    done += chunk;
  }
}

}  // namespace kel::driver
