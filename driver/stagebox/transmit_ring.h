#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kel::driver {

// The transport's lock-free ring of outgoing interleaved samples: one writer (the audio server's IO
// thread), one reader (the transmit thread). Both sides announce themselves before touching the ring
// and re-check the reset flag; a reset sets the flag first and runs only once neither side is inside,
// so samples queued in one frame size are never read in another. Resets are kept apart by a claim
// that is only tried, never waited for. Allocates only in the constructor and in reset_and_release
// (control side), which grows the memory to what the new channel count needs.
class TransmitRing {
 public:
  // Frames per channel the ring holds at least: four IO buffers of the largest size a stagebox
  // device accepts (2048 frames), so a whole buffer fits while the ones before it, or a gap
  // concealed just before it, still wait for the transmit thread.
  static constexpr uint32_t kFramesPerChannel = 4 * 2048;
  // Samples held at construction and at least ever after.
  static constexpr uint32_t kMinSamples = 65536;

  // The samples a ring framed for channels holds: channels x kFramesPerChannel rounded up to a power
  // of two (so the free-running 32-bit positions wrap with the memory), at least kMinSamples.
  static uint32_t capacity_for(uint32_t channels);

  TransmitRing();
  TransmitRing(const TransmitRing&) = delete;
  TransmitRing& operator=(const TransmitRing&) = delete;

  // Writer: enters the ring; false (nothing entered) while a reset runs.
  bool writer_enter();
  void writer_leave() { writers_in_.fetch_sub(1, std::memory_order_seq_cst); }
  // Writer, inside: copies min(samples, free) rounded down to whole frames; returns the samples
  // written. Samples that do not fit are dropped and counted in full_dropped_samples().
  size_t write(const float* src, size_t samples);
  // Writer: where in the sample memory the next write begins.
  uint32_t write_slot() const { return write_.load(std::memory_order_relaxed) & (capacity() - 1); }
  // Writer: copies the samples samples (at most capacity()) stored just before end_slot, wrapping at the
  // start of the memory. The reader never changes stored samples and a reset only moves positions,
  // so what the writer stored there stays until it writes there again.
  void copy_stored(float* dst, uint32_t end_slot, size_t samples) const;

  // Reader: enters the ring; false (nothing entered) while a reset runs.
  bool reader_enter();
  void reader_leave() { busy_.fetch_sub(1, std::memory_order_seq_cst); }
  // Reader, inside: moves min(samples, fill) rounded down to whole frames into dst; returns them.
  size_t read(float* dst, size_t samples);

  // Samples queued.
  uint32_t fill_samples() const;
  // Samples the memory holds (a power of two); changed only by reset_and_release.
  uint32_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  // Samples per frame: the channel count, at least 1.
  uint32_t frame() const { return frame_.load(std::memory_order_relaxed); }
  // The channel count the ring is framed for (0 allowed; then frames are 1 sample).
  uint32_t channels() const { return channels_.load(std::memory_order_relaxed); }
  bool resetting() const { return resetting_.load(std::memory_order_seq_cst) != 0; }
  // Incremented by every reset.
  uint64_t generation() const { return generation_.load(std::memory_order_relaxed); }

  // Control side: waits (yielding, at most timeout_ms) until neither side is inside, holding off new
  // entries; true with the ring held for reset_and_release(). False, counted in quiesce_timeouts(),
  // when another reset holds the claim or the time ran out.
  bool try_quiesce(uint32_t timeout_ms);
  // After a successful try_quiesce: empties the ring, frames it for channels, grows the memory to
  // capacity_for(channels) when it holds less (allocates; never shrinks) and lets both sides in.
  void reset_and_release(uint32_t channels);
  // Writer, not inside: empties the ring and frames it for channels itself when the reader is not
  // inside and no other reset runs; false (nothing changed) otherwise. Never waits and never
  // allocates: the memory stays as the last reset_and_release left it.
  bool writer_try_reset(uint32_t channels);

  // A reset that could not run yet.
  bool reset_pending() const { return reset_pending_.load(std::memory_order_relaxed) != 0; }
  void set_reset_pending() { reset_pending_.store(1, std::memory_order_relaxed); }

  void count_reconfigure_drop(uint64_t frames) { reconfigure_dropped_frames_.fetch_add(frames, std::memory_order_relaxed); }
  uint64_t reconfigure_dropped_frames() const { return reconfigure_dropped_frames_.load(std::memory_order_relaxed); }
  uint32_t quiesce_timeouts() const { return quiesce_timeouts_.load(std::memory_order_relaxed); }
  // Samples dropped because the ring was full.
  uint64_t full_dropped_samples() const { return full_dropped_samples_.load(std::memory_order_relaxed); }

 private:
  void reset_positions(uint32_t channels);

  std::unique_ptr<float[]> samples_;  // replaced only by reset_and_release, with both sides held off
  std::atomic<uint32_t> capacity_{kMinSamples};
  std::atomic<uint32_t> write_{0};
  std::atomic<uint32_t> read_{0};
  std::atomic<uint32_t> frame_{14};
  std::atomic<uint32_t> channels_{14};
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint32_t> writers_in_{0};
  std::atomic<uint32_t> busy_{0};
  std::atomic<uint8_t> resetting_{0};
  std::atomic<bool> reset_claim_{false};
  std::atomic<uint8_t> reset_pending_{0};
  std::atomic<uint32_t> quiesce_timeouts_{0};
  std::atomic<uint64_t> reconfigure_dropped_frames_{0};
  std::atomic<uint64_t> full_dropped_samples_{0};
};

}  // namespace kel::driver
