// The IO thread's side of the bridge: pull_audio, push_audio and set_send_window.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/concurrency/atomic_max.h"
#include "driver/bridge/audio_fade.h"
#include "driver/bridge/hal_shm_transport.h"
#include "driver/bridge/network_bridge.h"
#include "driver/bridge/ptp_sync.h"

namespace kel::driver {
namespace {

// 30 seconds; measure_production judges the host's rate once per window of at least this length.
constexpr uint64_t kProductionWindowNs = 30'000'000'000ull;
// Upper bound resample_for_send puts on the frames it accepts from one resampled chunk.
constexpr uint32_t kResamplerOutputFrames = 2154;

// A NaN fails the comparison and is skipped, and an empty buffer gives 0.
float peak_of(const float* samples, size_t count) {
  float peak = 0.0f;
  for (size_t i = 0; i < count; ++i) {
    const float a = std::fabs(samples[i]);
    if (a > peak) peak = a;
  }
  return peak;
}

void zero(float* p, size_t count) {
  if (count != 0) std::memset(p, 0, count * sizeof(float));
}

// The drift ratio of a call: 1 when unusable.
double checked_ratio(double ratio) {
  // Written so that infinities and NaN are caught first. Both limits are inclusive: 0.95 is kept,
  // while 0.94 becomes 1.0, which means no correction.
  return (!std::isfinite(ratio) || ratio < 0.95 || ratio > 1.05) ? 1.0 : ratio;
}

}  // namespace

// Gives the smaller of the caller's channel count and the bridge's: with 8 configured, a call with
// 2 works on 2 and a call with 16 on 8. Both pull_audio and push_audio treat 0 as a refusal, which
// also protects their later divisions by the channel count.
uint32_t NetworkBridge::resolve_call_channels(uint32_t channels) const {
  const uint32_t count = channel_count();
  if (channels == 0) return 0;  // the caller's buffer holds nothing we could size
  return channels < count ? channels : count;
}

// Here n and got count interleaved samples, not frames. With 2 channels, n = 512 and got = 300,
// the 150 frames that arrived are faded out, the remaining 212 samples are zeroed, one underrun is
// counted, and the fade-in is left for a later pull.
void NetworkBridge::pull_direct(float* dest, uint32_t /*frames*/, uint32_t ch, uint32_t n, bool* short_read) {
  const uint32_t got = rx_ring_.read(dest, n);
  rx_read_samples_.fetch_add(got, std::memory_order_relaxed);
  if (got >= n) return;
  // Less than one whole frame leaves nothing to fade.
  if (got >= ch) fade_out(dest, got / ch, ch);
  zero(dest + got, n - got);
  rx_underruns_.fetch_add(1, std::memory_order_relaxed);
  fade_in_pending_ = 1;
  *short_read = true;
}

void NetworkBridge::pull_resampled(float* dest, uint32_t frames, uint32_t ch, uint32_t /*n*/, double ratio,
                                   ResamplerState* state, bool* short_read) {
  // ratio is ring frames per device frame; the resampler counts device frames per ring frame.
  const double rx_ratio = 1.0 / ratio;
  float* scratch = state->scratch.data();
  // The division relies on the state having been built for ch channels, which pull_audio checks
  // before it passes a state on.
  const uint32_t scratch_frames = uint32_t(state->scratch.size() / ch);
  // Chunks of at most kResamplerChunkFrames output frames, so the output always fits the
  // resampler's buffer; each reads exactly the ring frames its output needs and the phase carries
  // the rest into the next chunk or pull.
  uint32_t done = 0;
  while (done < frames) {
    const uint32_t out_frames = std::min(kResamplerChunkFrames, frames - done);
    // The cap keeps the ring read inside the scratch buffer even if the resampler asks for more
    // input than fits.
    const uint32_t need = std::min(state->rx.input_frames_for(out_frames, rx_ratio), scratch_frames);
    const uint32_t want = need * ch;
    const uint32_t got = rx_ring_.read(scratch, want);
    rx_read_samples_.fetch_add(got, std::memory_order_relaxed);
    const bool short_chunk = got < want;
    if (short_chunk) {
      // The fade is applied to the input, before resampling, so the resampler sees a smooth end
      // followed by zeros rather than a hard cut.
      if (got >= ch) fade_out(scratch, got / ch, ch);
      zero(scratch + got, size_t(want - got));
      rx_underruns_.fetch_add(1, std::memory_order_relaxed);
      fade_in_pending_ = 1;
      *short_read = true;
    }
    const float* out = state->rx.process(scratch, need, rx_ratio, out_frames);
    const uint32_t m = std::min(state->rx.out_frames(), out_frames);
    if (out != nullptr && m != 0) std::memcpy(dest + size_t(done) * ch, out, size_t(m) * ch * sizeof(float));
    // Fills the part of the chunk the resampler did not produce, so done can advance by the full
    // out_frames and later chunks keep their place in dest.
    zero(dest + size_t(done + m) * ch, size_t(out_frames - m) * ch);
    done += out_frames;
    if (short_chunk) break;  // the ring ran dry: the rest of this buffer stays silent
  }
  // Does nothing after a normal run, where done equals frames; after the early break it silences
  // what was not reached.
  zero(dest + size_t(done) * ch, size_t(frames - done) * ch);
}

// Fills dest from shared memory if a transport is attached, otherwise from the receive ring, where
// priming and trimming come first and then a direct or resampled read. True means dest was filled,
// possibly with silence. On false dest is untouched, except that an oversized call is zeroed.
bool NetworkBridge::pull_audio(float* dest, uint32_t frames, uint32_t channels) {
  pulls_.fetch_add(1, std::memory_order_relaxed);
  if (!running() || frames == 0 || dest == nullptr) return false;
  const uint32_t ch = resolve_call_channels(channels);
  if (ch == 0) return false;
  // Multiplied in 64 bits so that a huge frame count cannot wrap around and slip under
  // kMaxCallSamples.
  const uint64_t n64 = uint64_t(frames) * ch;
  if (n64 > kMaxCallSamples) {
    zero(dest, size_t(n64));
    return false;
  }
  const uint32_t n = uint32_t(n64);
  // Opened before shm_ and resampler_ are loaded and held until return, so both pointers are
  // loaded and used entirely inside the scope. Keep new loads of them below this line.
  AudioReaderScope reader(*this);
  rx_ring_.set_frame_width(ch);

  bool short_read = false;
  if (kel::HALShmTransport* shm = shm_.load(std::memory_order_seq_cst)) {
    // The transport counts frames, unlike rx_ring_, which counts samples; hence the
    // multiplications by ch here.
    const uint32_t got = shm->read_audio(dest, frames, ch);
    rx_read_samples_.fetch_add(uint64_t(got) * ch, std::memory_order_relaxed);
    if (got < frames) {
      fade_out(dest, got, ch);
      zero(dest + size_t(got) * ch, size_t(frames - got) * ch);
      rx_underruns_.fetch_add(1, std::memory_order_relaxed);
      fade_in_pending_ = 1;
      short_read = true;
    }
  } else {
    const uint32_t cc = channel_count();
    const uint32_t rate = sample_rate_.load(std::memory_order_relaxed);
    if (cc != 0 && rate != 0) {
      // The depths are kept beyond the frames this pull takes: a ring primed to 1 ms could not
      // serve a 256-frame pull, and would underrun, prime and fade on every other buffer, and one
      // holding a whole host buffer would always look over-full and be trimmed into an underrun.
      const uint64_t spm = uint64_t(cc) * rate / 1000;
      // Depths are in samples. With 2 channels at 48000 Hz, spm is 96; a 5 ms target and a
      // 256-frame pull (n = 512) give 5 * 96 + 512 = 992, and a 10 ms trim depth gives 1472.
      const uint64_t target = uint64_t(rx_target_ms()) * spm + n;
      const uint64_t trim = rx_trim_ms() != 0 ? uint64_t(rx_trim_ms()) * spm + n : 0;
      uint32_t fill = rx_ring_.fill();
      // An empty ring starts priming, and the priming_ test counts each episode once however many
      // pulls it lasts.
      if (fill == 0 && priming_ == 0) {
        priming_ = 1;
        primes_.fetch_add(1, std::memory_order_relaxed);
      }
      if (priming_ != 0) {
        // Waiting for the target is not an underrun: the pull succeeds with silence, and nothing
        // is taken from the ring so that it can fill.
        if (fill < target) {
          zero(dest, n);
          return true;
        }
        priming_ = 0;
        fade_in_pending_ = 1;
      }
      // Requiring target below trim also keeps the subtraction fill - target further down from
      // wrapping.
      if (trim != 0 && target < trim) {
        fill = rx_ring_.fill();
        if (fill > trim) {
          // Only 200 pulls in a row above the trim depth cause a cut; one pull at or below it
          // restarts the count, so a short burst drops no audio.
          if (++trim_streak_ >= 200) {
            trim_streak_ = 0;
            // Cuts back to the target, not to the trim depth. With target 992 and fill 1600, 608
            // samples go, and after this pull takes its 512 the ring holds 480, which is 5 ms
            // again.
            uint64_t drop = std::min<uint64_t>(fill - target, rx_ring_.fill());
            // Only whole frames may go; a partial one would shift every later sample to the wrong
            // channel.
            drop -= drop % ch;
            const uint32_t dropped = rx_ring_.discard(uint32_t(drop));
            if (dropped != 0) {
              trims_.fetch_add(1, std::memory_order_relaxed);
              trimmed_samples_.fetch_add(dropped, std::memory_order_relaxed);
              // The audio continues from a later point after the cut, so it is faded in to soften
              // the jump.
              fade_in_pending_ = 1;
            }
          }
        } else {
          trim_streak_ = 0;
        }
      }
    }

    ResamplerState* state = nullptr;
    double ratio = 1.0;
    if (!server_is_local()) {
      kel::PtpSync* ptp = active_ptp();
      // With a locked PTP engine the ratio stays 1. Otherwise the stored drift is used if it is
      // finite and within 100000 ppb: 20000 ppb gives 1 - 0.00002 = 0.99998 ring frames per device
      // frame.
      if (ptp == nullptr || !ptp->locked.load(std::memory_order_relaxed)) {
        const double r = rate_ppb_.load(std::memory_order_relaxed);
        if (std::isfinite(r) && std::fabs(r) <= 100000.0) ratio = 1.0 - r * 1e-9;
      }
      ratio = checked_ratio(ratio);
      state = resampler_.load(std::memory_order_seq_cst);
      // A resampler built for another channel count cannot serve this buffer, so the pull falls
      // back to pull_direct.
      if (state != nullptr && state->channels != ch) state = nullptr;
    }
    if (state != nullptr)
      pull_resampled(dest, frames, ch, n, ratio, state, &short_read);
    else
      pull_direct(dest, frames, ch, n, &short_read);
  }
  // A short read fades out; the fade-in belongs to the next buffer that resumes the audio.
  if (fade_in_pending_ != 0 && !short_read) {
    fade_in_pending_ = 0;
    fade_in(dest, frames, ch);
  }
  // Capture comes after the fades, so the verifier compares exactly what the caller receives.
  if (verifier_.enabled()) verifier_.capture(dest, frames, ch);
  kel::atomic_max(pull_peak_, peak_of(dest, n));
  return true;
}

// Measures how fast the host delivers frames against the nominal rate. The first push only sets
// the start time; its frames are left out so that the frames counted match the time between
// pushes.
void NetworkBridge::measure_production(uint32_t frames) {
  const uint64_t now = now_ns();
  if (first_push_ns_ == 0) {
    first_push_ns_ = now;
  } else {
    last_push_ns_ = now;
    pushed_frames_ += frames;
  }
  if (window_start_ns_ == 0) {
    window_start_ns_ = now;
    window_frames_ = 0;
  } else {
    window_frames_ += frames;
    if (now - window_start_ns_ >= kProductionWindowNs) {
      const double seconds = double(now - window_start_ns_) / 1e9;
      const uint32_t rate = sample_rate_.load(std::memory_order_relaxed);
      double ppm = 0.0;
      if (window_frames_ != 0 && seconds >= 1.0 && rate != 0)
        ppm = (double(window_frames_) / seconds / double(rate) - 1.0) * 1e6;
      // More than 1 percent off is taken as a suspect window rather than a drift: it is flagged
      // and counted, and 0 is published in place of the figure.
      if (std::fabs(ppm) <= 10000.0) {
        production_suspect_.store(false, std::memory_order_relaxed);
      } else {
        production_suspect_.store(true, std::memory_order_relaxed);
        suspect_windows_.fetch_add(1, std::memory_order_relaxed);
        ppm = 0.0;
      }
      production_ppm_.store(ppm, std::memory_order_relaxed);
      window_start_ns_ = now;
      window_frames_ = 0;
    }
  }
  // The window members are plain variables; these atomic copies are what write_clock_line reads.
  production_window_start_ns_.store(window_start_ns_, std::memory_order_relaxed);
  production_window_frames_.store(window_frames_, std::memory_order_relaxed);
}

// Returns the buffer to send and sets its length in out_frames: send_resampled_ normally, or the
// caller's own samples with either 0 frames or the full input length, which is already set on
// entry.
const float* NetworkBridge::resample_for_send(const float* samples, uint32_t frames, uint32_t ch,
                                              ResamplerState* state, uint32_t* out_frames) {
  *out_frames = frames;
  // The drift is the rate at which this host's clock runs ahead of the domain: the receive side
  // reads 1 - drift ring frames per device frame, and the send side writes the same 1 - drift
  // network frames per device frame, so the two resamplers run at reciprocal ratios.
  const double x = checked_ratio(1.0 - rate_ppb_.load(std::memory_order_relaxed) * 1e-9);
  float* out_buffer = send_resampled_.get();
  const uint32_t capacity_frames = kSendScratchSamples / ch;
  uint32_t total = 0;
  for (uint32_t off = 0; off < frames; off += kResamplerChunkFrames) {
    const uint32_t len = std::min(kResamplerChunkFrames, frames - off);
    const float* out = state->tx.process_delayed(samples + size_t(off) * ch, len, x);
    const uint32_t produced = std::min(state->tx.out_frames(), kResamplerOutputFrames);
    // Output beyond the send buffer is cut off, and each chunk that loses frames counts as one
    // overrun.
    const uint32_t m = std::min(produced, capacity_frames - total);
    if (m < produced) send_overruns_.fetch_add(1, std::memory_order_relaxed);
    if (out != nullptr && m != 0) std::memcpy(out_buffer + size_t(total) * ch, out, size_t(m) * ch * sizeof(float));
    total += m;
  }
  if (total == 0) {
    // The block's only output position waits for the next push; sending the input would repeat it.
    *out_frames = 0;
    return samples;
  }
  // Audible input with practically silent output means the resampler state is of no use: it is
  // reset and this block goes out unresampled.
  if (peak_of(samples, size_t(frames) * ch) > 1e-6f && peak_of(out_buffer, size_t(total) * ch) < 1e-8f) {
    state->tx.reset();
    return samples;
  }
  *out_frames = total;
  return out_buffer;
}

void NetworkBridge::apply_test_signal_request() {
  // The word holds the generation in bits 41 to 63, the channel in bits 32 to 40 and the seed in
  // the low 32. The acquire pairs with the release store in handle_control.
  const uint64_t request = test_request_.load(std::memory_order_acquire);
  const uint32_t generation = uint32_t(request >> 41);
  // Comparing generations rather than contents lets a repeated request with the same seed restart
  // the sequence, while ordinary pushes leave the generator running.
  if (generation == applied_test_generation_) return;
  applied_test_generation_ = generation;
  generator_.reset(uint32_t(request), PrbsGenerator::kDefaultPeriod);
}

// Measures the host's rate, then sends through shared memory if attached, or else resamples if
// needed, overlays the test signal and writes the transmit ring.
bool NetworkBridge::push_audio(const float* samples, uint32_t frames, uint32_t channels) {
  if (frames == 0 || !running() || samples == nullptr) return false;
  const uint32_t ch = resolve_call_channels(channels);
  if (ch == 0) return false;
  const uint64_t n64 = uint64_t(frames) * ch;
  if (n64 > kMaxCallSamples) return false;
  AudioReaderScope reader(*this);
  measure_production(frames);

  if (kel::HALShmTransport* shm = shm_.load(std::memory_order_seq_cst)) {
    push_peak_.store(peak_of(samples, size_t(n64)), std::memory_order_relaxed);
    if (shm->write_audio(samples, frames, ch) < frames) send_overruns_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  const float* src = samples;
  uint32_t out_frames = frames;
  kel::PtpSync* ptp = active_ptp();
  if (ptp != nullptr && ptp->locked.load(std::memory_order_relaxed)) {
    // The locked engine's drift is kept so that resample_for_send and pull_audio have a recent
    // value to work with once the lock is lost.
    rate_ppb_.store(ptp->drift_ppb.load(std::memory_order_relaxed), std::memory_order_relaxed);
  } else if (!server_is_local()) {
    ResamplerState* state = resampler_.load(std::memory_order_seq_cst);
    if (state != nullptr && state->channels == ch) src = resample_for_send(samples, frames, ch, state, &out_frames);
  }

  apply_test_signal_request();
  const uint32_t test_channel = uint32_t(test_request_.load(std::memory_order_relaxed) >> 32) & 0x1FF;
  // The channel is 1-based and 0 means off: request 3 writes to index 2. A channel beyond this
  // call's count is ignored.
  if (test_channel != 0 && test_channel - 1 < ch) {
    const uint64_t count = uint64_t(out_frames) * ch;
    if (count <= kSendScratchSamples) {
      float* work = send_work_.get();
      // The generator overwrites one channel in place, and src may be the caller's const buffer,
      // so the block is copied to the bridge's own buffer first.
      if (src != work) std::memcpy(work, src, size_t(count) * sizeof(float));
      generator_.generate(work + (test_channel - 1), out_frames, ch);
      src = work;
    } else {
      test_signal_skipped_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  tx_ring_.set_frame_width(ch);
  const uint32_t count = uint32_t(std::min<uint64_t>(uint64_t(out_frames) * ch, kMaxCallSamples));
  push_peak_.store(peak_of(src, count), std::memory_order_relaxed);
  // The sender is woken only when samples really went into the ring.
  if (tx_ring_.write(src, count) != 0) tx_wake_.wake();
  return true;
}

// Packs a window into one 64-bit word: tag in bits 0 to 15, channel base in 16 to 31, first in 32
// to 47 and last in 48 to 63. The tag is carried over from the last applied window.
void NetworkBridge::set_send_window(uint32_t first, uint32_t last) {
  const uint64_t tag = applied_window_word_.load(std::memory_order_relaxed) & 0xFFFFu;
  const uint64_t word = tag | (uint64_t(channel_base_.load(std::memory_order_relaxed)) << 16) |
                        (uint64_t(first & 0xFFFFu) << 32) | (uint64_t(last & 0xFFFFu) << 48);
  (void)send_window_.try_publish(word, server_window_.load(std::memory_order_relaxed) != 0, 64);
  // The status is marked dirty only on a change, so repeated calls with the same window cause no
  // extra status work.
  if (first != status_window_first_.load(std::memory_order_relaxed) ||
      last != status_window_last_.load(std::memory_order_relaxed)) {
    status_window_first_.store(uint16_t(first), std::memory_order_relaxed);
    status_window_last_.store(uint16_t(last), std::memory_order_relaxed);
    mark_status_dirty();
  }
}

}  // namespace kel::driver
