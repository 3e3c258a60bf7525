// The IO-thread operations of a stagebox device: no lock, no allocation, no log.
#include <cmath>
#include <cstring>

#include "common/concurrency/atomic_max.h"
#include "driver/stagebox/io_size_learning.h"
#include "driver/stagebox/packet_frames_rule.h"
#include "driver/stagebox/stagebox_device.h"

namespace kel::driver {
namespace {

// Moves audio between the host's buffers and the transport, covering a short read with silence and
// cosine ramps. The write path also times the distance between calls and learns the host's buffer
// size, from which the transport's packet size follows. Reads and writes keep separate cycle
// trackers. Results for other code are left in atomics, and a settled size goes out as one stamp
// that the statistics step takes.
constexpr float kPi = 3.1415927f;
constexpr uint32_t kFadeFrames = 32;

void scale_frame(float* frame, uint32_t channels, float gain) {
  for (uint32_t c = 0; c < channels; ++c) frame[c] *= gain;
}

}  // namespace

void StageboxDevice::read_input(float* buffer, uint32_t frames, double sample_time) {
  const uint32_t channels = inputs();
  if (!buffer || frames == 0 || channels == 0) return;
  IStageboxTransport* t = transport_.get();

  if (sample_time >= 0.0 && t) {
    const uint32_t skipped = input_cycles_.observe(frames, sample_time);
    if (skipped > 0)
      t->note_input_gap(skipped);
    else if (input_cycles_.same_cycle())
      t->note_io_cycle_frames(input_cycles_.cycle_frames());
  }

  // Without a transport nothing is received, so the call takes the underrun path below and returns
  // pure silence.
  size_t got = t ? t->read_frames(buffer, frames, channels) : 0;
  if (got >= frames) {
    // The first full read after an underrun ramps up from silence. With n = 32 the gain is 0 at
    // frame 0, 0.5 at frame 16 and about 0.998 at frame 31, so frame 32 follows at full level
    // without a step.
    if (fade_in_pending_.load(std::memory_order_relaxed)) {
      const uint32_t n = frames < kFadeFrames ? frames : kFadeFrames;
      for (uint32_t i = 0; i < n; ++i)
        scale_frame(buffer + size_t(i) * channels, channels, (1.0f - std::cos(float(i) * kPi / float(n))) / 2.0f);
      fade_in_pending_.store(0, std::memory_order_relaxed);
    }
    return;
  }

  underruns_.fetch_add(1, std::memory_order_relaxed);
  // The last m received frames ramp down, the final one to gain 0, to meet the silence after it.
  // With nothing received m is 0 and the loop, with its division by m, does not run.
  const uint32_t m = got < kFadeFrames ? uint32_t(got) : kFadeFrames;
  for (uint32_t j = 0; j < m; ++j)
    scale_frame(buffer + (got - m + j) * channels, channels, (std::cos(float(j + 1) * kPi / float(m)) + 1.0f) / 2.0f);
  std::memset(buffer + got * channels, 0, (frames - got) * channels * sizeof(float));
  fade_in_pending_.store(1, std::memory_order_relaxed);
}

void StageboxDevice::write_mix(float* buffer, uint32_t frames, double sample_time) {
  const uint32_t channels = outputs();
  if (!buffer || frames == 0 || channels == 0) return;
  IStageboxTransport* t = transport_.get();

  if (sample_time >= 0.0 && t) {
    const uint32_t skipped = output_cycles_.observe(frames, sample_time);
    if (skipped > 0) t->fill_output_gap(skipped, channels);
  }

  const uint64_t now = steady_ns_();
  const uint64_t previous = last_write_ns_.exchange(now, std::memory_order_relaxed);
  // A previous time of 0 means no earlier write; the order check keeps the unsigned difference
  // from wrapping.
  if (previous != 0 && previous < now) {
    kel::atomic_max(max_write_gap_ns_, now - previous);
  }

  // Runs before write_frames so that a newly adopted packet size is set before this buffer is
  // handed over.
  follow_buffer_size(frames, sample_time);

  if (t) {
    t->write_frames(buffer, frames, channels);
    const uint32_t buffer_size = buffer_frames();
    // About one second of buffers: 48000 / 512 gives 93, so a denied return adds a notice when
    // io_ops() is a multiple of 93. A buffer longer than the rate gives 0, which the modulo cannot
    // take.
    uint64_t cycles = buffer_size ? rate() / buffer_size : 1;
    if (cycles == 0) cycles = 1;
    if (t->return_state() == ReturnState::Denied && io_ops() % cycles == 0)
      ownership_notices_.fetch_add(1, std::memory_order_relaxed);
  }
}

// Packs a running number above the frame count in one 64-bit store, so the reader gets a matching
// pair: stamp 3 for 512 frames is 0x0000000300000200. A newer stamp replaces one not yet taken.
void StageboxDevice::stamp_buffer_size() {
  const uint64_t sequence = buffer_stamp_seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  buffer_stamp_.store((uint64_t(uint32_t(sequence)) << 32) | buffer_frames(), std::memory_order_relaxed);
}

void StageboxDevice::follow_buffer_size(uint32_t frames, double sample_time) {
  IStageboxTransport* t = transport_.get();
  const bool pending = buffer_confirm_pending_.exchange(0, std::memory_order_acquire) != 0;
  const uint32_t cycle = output_cycles_.cycle_frames();
  const uint32_t f = (sample_time >= 0.0 && cycle != 0) ? cycle : frames;

  uint32_t learned = buffer_frames();
  uint32_t candidate = buffer_candidate_.load(std::memory_order_relaxed);
  const bool confirmed = buffer_confirmed_.load(std::memory_order_relaxed) != 0;
  const IoSizeLearning::Step step = IoSizeLearning::see(f, confirmed, &learned, &candidate);
  buffer_candidate_.store(candidate, std::memory_order_relaxed);
  switch (step) {
    case IoSizeLearning::Step::kSame:
      buffer_confirmed_.store(1, std::memory_order_relaxed);
      if (pending && t) stamp_buffer_size();
      return;
    case IoSizeLearning::Step::kAdopted:
      buffer_confirmed_.store(1, std::memory_order_relaxed);
      // Must precede stamp_buffer_size(), which reads the size back through buffer_frames().
      buffer_frames_.store(learned, std::memory_order_relaxed);
      if (t) {
        t->set_packet_frames(packet_frames_for(learned));
        t->set_host_buffer_frames(learned);
        stamp_buffer_size();
      }
      return;
    case IoSizeLearning::Step::kCandidate:
    case IoSizeLearning::Step::kIgnored:
      // The request was cleared at the top, so it is put back to wait for a call that settles the
      // size.
      if (pending) buffer_confirm_pending_.store(1, std::memory_order_release);
      return;
  }
}

}  // namespace kel::driver
