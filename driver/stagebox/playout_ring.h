#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kel::driver {

// The input playout's ring of interleaved f32 samples (65536 at construction; the owner grows it to
// what its geometry needs). One writer (the receive side, under its lock) moves the write position,
// one reader (the IO thread) moves the read position; both are free-running 64-bit sample positions
// published with release and read with acquire, so each side sees the other's samples before the
// position that covers them. Every write, read and drop moves whole frames of frame_width samples.
// reset() and reserve() may only run while neither side is inside the ring.
class PlayoutRing {
 public:
  static constexpr uint32_t kSamples = 65536;  // capacity at construction

  PlayoutRing();
  PlayoutRing(const PlayoutRing&) = delete;
  PlayoutRing& operator=(const PlayoutRing&) = delete;

  // Empties the ring (both positions 0) and sets the frame width (0 reads as 1).
  void reset(uint32_t frame_width);
  // Grows the ring to at least samples samples (allocates; never shrinks) and empties it; false when
  // it already holds that many (nothing changes then).
  bool reserve(size_t samples);
  size_t capacity_samples() const { return capacity_.load(std::memory_order_relaxed); }
  uint32_t frame_width() const { return width_.load(std::memory_order_relaxed); }
  // Whole frames the ring can hold at the current frame width.
  uint32_t capacity_frames() const { return uint32_t(capacity_samples() / frame_width()); }

  // Writer: copies min(samples, free space) rounded down to whole frames; returns the samples written
  // (what does not fit is dropped).
  size_t write(const float* src, size_t samples);
  // Writer: the free region at the write position where samples samples (whole frames) can be
  // placed, when the ring has room for all of them without wrapping; nullptr otherwise. The reader
  // does not see what is stored there until commit.
  float* writable_span(size_t samples);
  // Writer: publishes samples samples stored through writable_span (whole frames, no more than the
  // span it returned) as written.
  void commit(size_t samples);

  // Samples queued (0 when the positions are momentarily inconsistent).
  uint32_t level_samples() const;
  // Whole frames queued.
  uint32_t level_frames() const { return level_samples() / frame_width(); }

  // Reader: removes up to frames whole frames without copying them; returns the frames removed.
  uint32_t drop_frames(uint64_t frames);
  // Reader: copies up to frames whole frames to dst and removes them; returns the frames copied.
  uint32_t read_frames(float* dst, uint64_t frames);

  uint64_t write_position() const { return write_.load(std::memory_order_acquire); }
  uint64_t read_position() const { return read_.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<float[]> samples_;
  std::atomic<size_t> capacity_{0};  // changed only by reserve(); read by any thread
  std::atomic<uint64_t> write_{0};
  std::atomic<uint64_t> read_{0};
  std::atomic<uint32_t> width_{1};
};

}  // namespace kel::driver
