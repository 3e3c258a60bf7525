#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kel::driver {

// A single-producer, single-consumer ring of 2^18 interleaved float samples between a network
// thread and the IO thread. Positions are free-running u32 indices (position & kMask); the fill
// is write - read in unsigned arithmetic. Writes and reads move whole frames of frame_width()
// samples. The buffer is allocated by the constructor; writing and reading never allocate.
class SampleRing {
 public:
  static constexpr uint32_t kCapacity = 1u << 18;
  static constexpr uint32_t kMask = kCapacity - 1;

  SampleRing();
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  // Sets the samples per frame that writes and reads keep whole; 0 is taken as 1.
  void set_frame_width(uint32_t width) { frame_width_.store(width, std::memory_order_relaxed); }
  // The samples per frame (at least 1).
  uint32_t frame_width() const;

  // Copies as many whole frames of count samples as fit; returns the samples written. A write
  // that falls short counts one overrun.
  uint32_t write(const float* samples, uint32_t count);
  // As write, with count zero samples.
  uint32_t write_silence(uint32_t count);
  // Copies up to max samples in whole frames into dest; returns the samples read.
  uint32_t read(float* dest, uint32_t max);

  // Drops up to max samples in whole frames from the reading side; returns the samples dropped.
  uint32_t discard(uint32_t max);

  // Samples held: write - read, for either side.
  uint32_t fill() const;
  // Empties the ring (both indices to 0); only while neither side runs.
  void reset();

  uint64_t written_samples() const { return written_samples_.load(std::memory_order_relaxed); }
  uint64_t overruns() const { return overruns_.load(std::memory_order_relaxed); }

 private:
  // Whole-frame samples of count that fit now.
  uint32_t writable(uint32_t count) const;
  void commit(uint32_t count, uint32_t written);

  std::unique_ptr<float[]> buffer_;
  std::atomic<uint32_t> frame_width_{1};
  std::atomic<uint64_t> written_samples_{0};
  std::atomic<uint64_t> overruns_{0};
  alignas(64) std::atomic<uint32_t> write_{0};
  alignas(64) std::atomic<uint32_t> read_{0};
};

}  // namespace kel::driver
