#pragma once
// Verifies a test signal that the mixer server sends on one received channel. The IO thread copies
// that channel of every buffer it plays into a capture ring (capture()); the verifier's own thread
// drains the ring every 5 ms and checks each sample against the reference (PrbsChecker). start and
// stop come from the receive thread when the server asks for verification; the counters are read
// without locks by the status datagram and the clock line.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/test_signal/prbs_checker.h"

namespace kel::driver {

class PrbsVerifier {
 public:
  static constexpr uint32_t kRingSamples = 1u << 16;
  static constexpr uint32_t kRingMask = kRingSamples - 1;
  static constexpr uint32_t kDrainSamples = 1024;      // at most per ring pass
  static constexpr uint32_t kCaptureChunkFrames = 256;  // IO-side copy chunk
  static constexpr uint32_t kPassIntervalMs = 5;

  // Stopped; allocates the capture ring and room for a 48000-sample reference. With own_thread
  // false, start launches no thread and the caller drains the ring with drain().
  explicit PrbsVerifier(bool own_thread = true);
  // Stops and joins the thread.
  ~PrbsVerifier();
  PrbsVerifier(const PrbsVerifier&) = delete;
  PrbsVerifier& operator=(const PrbsVerifier&) = delete;

  // (Re)starts verification of zero-based channel with the reference for seed and length
  // (0 = 48000): stops a running pass, discards what the ring holds, zeroes the counters and starts
  // the thread, which first builds the reference unless it holds that one already (a few ms that
  // the caller, the receive thread, does not wait for). False (and stopped) when length exceeds
  // PrbsReference::kMaxLength or the thread cannot be started; a reference that cannot be built
  // leaves the thread idle.
  bool start(uint32_t channel, uint32_t seed, uint32_t length);
  // Stops capturing, joins the thread (after it drained the ring once more) and clears the lock;
  // the counters stay until the next start. Nothing when stopped.
  void stop();

  // Rebuilds the reference while stopped; false while the thread runs or when it cannot be built.
  bool build_reference(uint32_t seed, uint32_t length);
  // The thread body: builds the reference started with, then drains the ring every 5 ms until
  // stopped, and once more.
  void run();
  // Checks one received sample; only the verifier thread, or any one thread while stopped.
  void check_sample(float x) { checker_.check_sample(x); }
  // Takes everything waiting in the ring, at most 1024 samples per pass, through check_sample;
  // only the verifier thread, or the caller of a verifier without its own thread.
  void drain();

  // IO thread: appends the verified channel of interleaved frames to the capture ring when enabled
  // and the channel exists; what does not fit is counted as dropped and the rest of the call is not
  // captured. Never allocates, locks or blocks.
  void capture(const float* frames, uint32_t frame_count, uint32_t channels);

  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  bool running() const { return running_.load(std::memory_order_acquire); }
  uint16_t channel() const { return channel_.load(std::memory_order_relaxed); }
  bool locked() const { return checker_.locked(); }
  uint64_t captured() const { return captured_.load(std::memory_order_relaxed); }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t compared() const { return checker_.compared(); }
  uint64_t errors() const { return checker_.errors(); }
  uint64_t locks() const { return checker_.locks(); }
  uint64_t relocks() const { return checker_.relocks(); }
  int64_t last_slip() const { return checker_.last_slip(); }
  int64_t total_slip() const { return checker_.total_slip(); }
  // Samples waiting in the capture ring.
  uint32_t ring_fill() const {
    return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
  }
  // The mismatch capture published at the last loss of lock (count 0 when none).
  PrbsChecker::MismatchCapture published_capture() const { return checker_.published_capture(); }

 private:
  void stop_locked();

  const bool own_thread_;
  uint32_t start_seed_ = 0;    // written by start before the thread exists
  uint32_t start_length_ = 0;

  std::mutex control_mutex_;  // serialises start and stop
  std::unique_ptr<float[]> ring_;
  alignas(64) std::atomic<uint32_t> write_{0};  // advanced by the IO thread
  alignas(64) std::atomic<uint32_t> read_{0};   // advanced by the verifier thread
  alignas(64) std::atomic<bool> running_{false};
  std::atomic<bool> enabled_{false};
  std::atomic<uint16_t> channel_{0};
  std::atomic<uint64_t> captured_{0};
  std::atomic<uint64_t> dropped_{0};

  PrbsChecker checker_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace kel::driver
