// The bridge's receive thread (datagrams to the jitter buffer or the receive ring) and the
// service-thread handling of the server's control and channel-name datagrams.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "common/audio/network_sample_guard.h"
#include "common/concurrency/atomic_max.h"
#include "common/concurrency/elapsed.h"
#include "common/config/driver_config.h"
#include "common/wire/audio_datagram.h"
#include "common/wire/control_datagram.h"
#include "driver/bridge/jitter_buffer.h"
#include "driver/bridge/network_bridge.h"
#include "driver/bridge/send_window.h"
#include "driver/core/driver_log.h"
#include "platform/rt_thread.h"

namespace kel::driver {
namespace {

constexpr uint64_t kRxPeriodNs = 1'333'000;
constexpr size_t kChannelNameDatagramSize = 56;
constexpr uint8_t kChannelNameMagic[4] = {'K', 'E', 'R', 'N'};

// Records the longest time between two calls. A zero previous time means no earlier arrival, and a
// clock that did not advance is skipped, so the subtraction cannot wrap: 1000 then 3500 gives
// 2500. write_clock_line takes and clears the maximum.
void note_gap(std::atomic<uint64_t>& last, std::atomic<uint64_t>& maximum, uint64_t now_us) {
  const uint64_t previous = last.exchange(now_us, std::memory_order_relaxed);
  if (previous != 0 && previous < now_us) kel::atomic_max(maximum, now_us - previous);
}

bool is_channel_name_datagram(const uint8_t* data, size_t length) {
  // The length is tested first, so the comparison cannot read past a short datagram.
  return length == kChannelNameDatagramSize && std::memcmp(data, kChannelNameMagic, 4) == 0;
}

}  // namespace

void NetworkBridge::rx_thread_main(uint32_t budget_us) {
  platform::set_current_thread_name("kel-bridge-rx");
  // The result is ignored: without realtime scheduling the thread still receives. The budget is
  // widened before the change from microseconds to nanoseconds so it cannot overflow.
  if (collab_.realtime) (void)platform::set_current_thread_realtime(kRxPeriodNs, uint64_t(budget_us) * 1000, kRxPeriodNs);
  const uint64_t now = now_ns();
  // Starting the audio time at now gives the server a full kStallNs from thread start before
  // silence counts as a stall.
  rx_last_audio_ns_ = now;
  rx_last_interrupt_check_ns_ = now;
  rx_idle_ = false;
  rx_state_.store(kRxReceiving, std::memory_order_relaxed);
  while (running()) run_rx_pass();
}

void NetworkBridge::run_rx_pass() {
  const size_t got = sockets_->receive_batch(rx_slots_, kReceiveBatch);
  // An empty receive still runs the idle step, since stalls are noticed only when that step is
  // called.
  if (got == 0) {
    rx_idle_step(now_ns());
    return;
  }
  // The slots stay readable and unchanged until the next receive: the assembler only notes the pass's
  // slices and writes each block whole when it goes out, or what is left of one when the pass ends.
  assembler_.hold_payloads();
  for (size_t i = 0; i < got && i < kReceiveBatch; ++i) {
    const platform::net::ReceiveSlot& slot = rx_slots_[i];
    if (slot.length == 0) {
      rx_idle_step(now_ns());
      continue;
    }
    // Zero stands for no kernel time, so times from another source stay out of the kernel gap
    // statistic in rx_audio_step.
    const uint64_t kernel_us =
        slot.time_source == platform::net::ReceiveTimeSource::kKernel ? uint64_t(slot.receive_time_us) : 0;
    handle_datagram(slot.data, slot.length, BridgeEndpoint{slot.source_address, slot.source_port}, kernel_us);
  }
  assembler_.release_payloads();
}

bool NetworkBridge::from_current_server(const BridgeEndpoint& from) const {
  // The server may send from any port (an ephemeral one, or another than set_port names): only its
  // address identifies it.
  const uint32_t address = load_server().address;
  // With no server set the address is 0, and every datagram is refused.
  return address != 0 && from.address == address;
}

// Sorts a datagram by sender, then by length and content. Control and name datagrams are queued
// for the service thread, and audio is processed here. Whatever is not recognised runs the idle
// step, so a stream of junk cannot hide a stall.
void NetworkBridge::handle_datagram(const uint8_t* data, size_t length, const BridgeEndpoint& from,
                                    uint64_t kernel_us) {
  const uint64_t now = now_ns();
  if (data == nullptr || !from_current_server(from)) {
    // Only the current server may steer or feed the bridge; anything else counts as nothing heard.
    foreign_datagrams_.fetch_add(1, std::memory_order_relaxed);
    rx_idle_step(now);
    return;
  }
  if (from.address == expected_source_.load(std::memory_order_relaxed))
    last_target_data_ns_.store(now, std::memory_order_relaxed);

  // This exact length is reserved for control: such a datagram is never tried as audio, even when
  // its content does not match.
  if (length == kControlDatagramSize) {
    if (!is_control_datagram(data, length)) {
      rx_idle_step(now);
      return;
    }
    // The service thread is signalled only if the queue took the datagram; otherwise it is dropped
    // and the receive thread moves on without waiting.
    if (control_queue_.push(data, length)) service_wake_.signal();
    return;
  }
  if (is_channel_name_datagram(data, length)) {
    if (control_queue_.push(data, length)) service_wake_.signal();
    return;
  }
  // A datagram that is no longer than the header carries no payload.
  if (length <= kAudioHeaderSize) {
    rx_idle_step(now);
    return;
  }
  rx_audio_step(data, length, now, kernel_us);
}

// Takes the receiver from receiving to stalled after kStallNs without audio, and then to
// interrupted. Once idle it stays idle until rx_audio_step clears the flag, so the time test is
// not repeated.
void NetworkBridge::rx_idle_step(uint64_t now) {
  if (!rx_idle_) {
    if (kel::elapsed(now, rx_last_audio_ns_) < kStallNs) return;
    rx_reset_pending_ = true;
    rx_state_.store(kRxStalled, std::memory_order_relaxed);
  }
  if (rx_reset_pending_) {
    // The receive thread must not wait here. If the lock is taken, the reset stays pending and is
    // tried again at the next idle step.
    std::unique_lock<std::mutex> lock(jitter_mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      if (jitter_) jitter_->reset();
      rx_reset_pending_ = false;
    }
  }
  rx_idle_ = true;
  // Audio does not refresh this time, so it spaces requests at least kInterruptCheckNs apart.
  // After a long healthy run, the stall and the first request can therefore come in the same call.
  if (kel::elapsed(now, rx_last_interrupt_check_ns_) >= kInterruptCheckNs) {
    rx_last_interrupt_check_ns_ = now;
    rx_state_.store(kRxInterrupted, std::memory_order_relaxed);
    // Set before the signal, so the service thread finds the request when it wakes.
    interrupt_requested_.store(true, std::memory_order_release);
    service_wake_.signal();
  }
}

void NetworkBridge::rx_record_clock_point(uint64_t timestamp_ns, uint64_t now) {
  clock_estimator_.add_point(timestamp_ns, now);
  RateEstimate e;
  // Until there are two estimates the rate fields keep their defaults, while jitter and point
  // count are published from the start.
  if (clock_estimator_.estimate_count() > 1) {
    const RateSummary s = clock_estimator_.summary();
    e.raw_ppb = s.median_ppb;
    e.spread = s.spread_ppb;
    e.usable = s.usable;
    // An unusable estimate publishes a rate of 0, while raw_ppb still shows the measured median
    // for the clock line.
    e.rate_ppb = s.usable ? s.median_ppb : 0.0;
  }
  e.jitter_ns = clock_estimator_.jitter_ns();
  e.points = clock_estimator_.point_count();
  rate_estimate_.publish(e);
}

// Hands one interleaved block to the jitter buffer, or straight to the ring if the server is
// local, there is no jitter buffer or its lock is busy. Blocks with samples out of range are
// corrected first; others are passed on without a copy.
void NetworkBridge::rx_deliver(uint32_t sequence, const float* samples, uint32_t count) {
  if (samples == nullptr || count == 0) return;
  // The server's samples go to applications: nothing that is not finite, nothing beyond +-4.0.
  if (!network_samples_in_range(samples, count)) {
    // The guard corrects in place and the input is const, so it works on rx_guarded_. A block too
    // large for that buffer is dropped.
    if (count > kReceiveBlockSamples) return;
    std::memcpy(rx_guarded_.get(), samples, size_t(count) * sizeof(float));
    const GuardedSamples guarded = guard_network_samples(rx_guarded_.get(), count);
    if (guarded.non_finite != 0) rx_non_finite_samples_.fetch_add(guarded.non_finite, std::memory_order_relaxed);
    if (guarded.limited != 0) rx_limited_samples_.fetch_add(guarded.limited, std::memory_order_relaxed);
    samples = rx_guarded_.get();
  }
  std::unique_lock<std::mutex> lock(jitter_mutex_, std::try_to_lock);
  if (lock.owns_lock() && !server_is_local() && jitter_) {
    // The lock is held through the write so the buffer cannot be reset by a holder of the same
    // mutex meanwhile. This path returns before the peak and write counters below, which cover
    // direct writes only.
    jitter_->write(sequence, samples, count, rx_ring_);
    return;
  }
  float peak = 0.0f;
  for (uint32_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(samples[i]));
  kel::atomic_max(rx_peak_, peak);
  (void)rx_ring_.write(samples, count);
  rx_ring_writes_.fetch_add(1, std::memory_order_relaxed);
}

void NetworkBridge::rx_audio_step(const uint8_t* data, size_t length, uint64_t now, uint64_t kernel_us) {
  // Any datagram that gets this far counts as a sign of life, even if a check below rejects it,
  // and ends the idle state.
  rx_last_audio_ns_ = now;
  if (rx_idle_) rx_state_.store(kRxReceiving, std::memory_order_relaxed);
  rx_idle_ = false;

  AudioDatagramHeader h;
  // Copied rather than cast, so the header fields are read without depending on the alignment of
  // data.
  std::memcpy(&h, data, sizeof h);
  // Timing-only datagrams feed the clock estimate and stop here, before they can touch the block
  // numbering.
  if (h.magic == kAudioMagicKel2 && (h.flags & FLAG_TIMING_ONLY) != 0 && h.timestamp_ns != 0) {
    rx_record_clock_point(h.timestamp_ns, now);
    return;
  }
  if (h.magic != kAudioMagicKel2 && h.magic != kAudioMagicKer1) return;
  // A lone datagram far ahead of the stream moves nothing: not the block numbering, the assembler,
  // the statistics nor the clock estimate.
  if (!rx_jump_gate_.admit(h.sequence, rx_have_sequence_ ? rx_last_sequence_ + 1 : h.sequence)) return;
  if (h.magic == kAudioMagicKel2) {
    // The slices of one block share a sequence, so only the first of a run adds a clock point.
    if (h.timestamp_ns != 0 && int64_t(h.sequence) != last_clock_sequence_) {
      last_clock_sequence_ = int64_t(h.sequence);
      rx_record_clock_point(h.timestamp_ns, now);
    }
  }
  // The length must cover the announced channels and frames before the payload is read, or a short
  // datagram would be read past its end.
  if (h.channels == 0 || h.frames == 0 || length < audio_datagram_length(h.channels, h.frames)) return;
  const uint32_t total = h.total_channels != 0 ? h.total_channels : h.channels;

  if (!rx_have_sequence_) {
    rx_have_sequence_ = true;
    rx_last_sequence_ = h.sequence;
    rx_datagrams_in_block_ = 1;
  } else if (h.sequence == rx_last_sequence_) {
    ++rx_datagrams_in_block_;
  } else {
    // Expects one datagram per 8 channels, rounded up: 20 channels give (20 + 7) / 8 = 3. The
    // finished block is judged only when the next sequence arrives.
    const uint32_t expected = total == 0 ? 1 : (total + 7) / 8;
    if (rx_datagrams_in_block_ < expected) partial_blocks_.fetch_add(1, std::memory_order_relaxed);
    blocks_seen_.fetch_add(1, std::memory_order_relaxed);
    // Unsigned subtraction survives the wrap: from 4294967295 to 1 the gap is 2, so one block is
    // missed. A gap of 5 counts 4 missed, and 1000 or more counts as a single resync, as does a
    // step backwards that the gate admits.
    const uint32_t gap = h.sequence - rx_last_sequence_;
    if (gap >= 2 && gap <= 999)
      missed_blocks_.fetch_add(gap - 1, std::memory_order_relaxed);
    else if (gap >= 1000)
      resyncs_.fetch_add(1, std::memory_order_relaxed);
    rx_last_sequence_ = h.sequence;
    rx_datagrams_in_block_ = 1;
  }

  const uint8_t* payload = data + kAudioHeaderSize;
  if (h.version < 2) {
    // One interleaved block per datagram; the payload sits 4-byte aligned in the receive buffer.
    rx_deliver(h.sequence, reinterpret_cast<const float*>(payload), uint32_t(h.channels) * h.frames);
  } else {
    AudioSlice slice;
    slice.sequence = h.sequence;
    slice.first_channel = h.first_channel;
    slice.channels = h.channels;
    slice.total_channels = h.total_channels;
    slice.frames = h.frames;
    slice.flags = h.flags;
    slice.payload = payload;
    slice.payload_bytes = length - kAudioHeaderSize;
    // One slice can lead to two deliveries: the block in the result and another the assembler
    // holds as pending. The result goes out first.
    const BlockPushResult result = assembler_.push_slice(slice);
    if (result.kind == BlockPushKind::Complete) rx_deliver(result.sequence, result.samples, uint32_t(result.sample_count));
    BlockPushResult pending;
    if (assembler_.take_pending(pending) && pending.kind == BlockPushKind::Complete)
      rx_deliver(pending.sequence, pending.samples, uint32_t(pending.sample_count));
  }

  // Counts only datagrams that passed every check above; timing-only ones are not included.
  rx_packets_.fetch_add(1, std::memory_order_relaxed);
  note_gap(last_rx_us_, max_rx_gap_us_, now / 1000);
  if (kernel_us != 0) note_gap(last_kernel_us_, max_kernel_gap_us_, kernel_us);
}

// ---------------------------------------------------------------------------------------------
// Control and names (service thread)

void NetworkBridge::handle_control(const uint8_t* data, size_t length) {
  if (is_channel_name_datagram(data, length)) {
    uint16_t channel;
    // Layout of the 56 bytes: magic at 0, channel at 4, a flag at 6 and 48 bytes of name at 8. The
    // exact length check makes these reads fit.
    std::memcpy(&channel, data + 4, sizeof channel);
    store_channel_name(channel, data[6] != 0, data + 8, 48);
    return;
  }
  ControlDatagram c;
  if (parse_control(data, length, &c) != ControlParseStatus::Ok) return;
  const uint32_t low = c.low();
  const uint32_t high = c.high();
  switch (c.type) {
    case uint16_t(ControlType::RxDepth): {
      // A zero half keeps the current value: with 5 and 10 ms set, a request of 7 and 0 gives 7
      // and 10. Target 12 with trim 10 is refused as a whole, since pull_audio trims only when
      // target is below trim.
      const uint32_t target = low != 0 ? low : rx_target_ms();
      const uint32_t trim = high != 0 ? high : rx_trim_ms();
      if (target != 0 && trim > target && trim <= 200) {
        rx_target_ms_.store(target, std::memory_order_relaxed);
        rx_trim_ms_.store(trim, std::memory_order_relaxed);
        depth_changes_.fetch_add(1, std::memory_order_relaxed);
      }
      break;
    }
    case uint16_t(ControlType::Verifier):
      if (low == 0)
        verifier_.stop();
      else if (low <= 256)
        (void)verifier_.start(low - 1, high != 0 ? high : PrbsGenerator::kDefaultSeed, PrbsGenerator::kDefaultPeriod);
      break;
    case uint16_t(ControlType::TestSignal): {
      // The limit of 256 also keeps the channel inside its 9 bits of the request word, clear of
      // the generation.
      if (low > 256) break;
      uint32_t seed = high & 0x7FFFFFFFu;
      // The second test catches a value whose only set bit was the masked top one.
      if (high == 0 || seed == 0) seed = PrbsGenerator::kDefaultSeed;
      // The generation has 23 bits and wraps from 8388607 to 0, which still differs from the one
      // before, so apply_test_signal_request notices it.
      const uint64_t generation = ((test_request_.load(std::memory_order_relaxed) >> 41) + 1) & ((1ull << 23) - 1);
      test_request_.store((generation << 41) | (uint64_t(low) << 32) | seed, std::memory_order_release);
      break;
    }
    case uint16_t(ControlType::RoutingWindow): {
      const uint16_t announced = uint16_t(c.value >> 48);
      const uint16_t base = uint16_t(c.value >> 32);
      const uint16_t start = uint16_t(c.value >> 16);
      const uint16_t end = uint16_t(c.value);
      if (announced != 0) {
        announced_channels_.store(announced, std::memory_order_relaxed);
        persist_channel_count(announced);
      }
      channel_base_.store(base, std::memory_order_relaxed);
      uint16_t first = 0;
      uint16_t last = 0;
      // The unsigned cast turns a start of 0 into 65535, which is below no 16-bit end, so one
      // comparison rejects both a missing start and a reversed range.
      const bool valid = uint16_t(start - 1) < end;
      if (valid) {
        // Turns 1-based server channels into 0-based ones relative to base: base 8, start 9 and
        // end 16 give 0 to 7. Channels below the base are clamped to 0 instead of wrapping.
        first = uint16_t(std::max(int(start) - 1 - int(base), 0));
        last = uint16_t(std::max(int(end) - 1 - int(base), 0));
      }
      // set_send_window passes this flag on when it tries to publish, so that call knows whether
      // the server has a valid window.
      server_window_.store(valid ? 1 : 0, std::memory_order_relaxed);
      send_window_.publish(SendWindow{c.arg, base, first, last}.word(), valid);
      mark_status_dirty();
      break;
    }
    case uint16_t(ControlType::BufferFrames):
    case uint16_t(ControlType::RateAndBuffer): {
      std::function<void(uint32_t, uint32_t)> callback;
      {
        std::lock_guard<std::mutex> lock(hal_callback_mutex_);
        // The callback is copied under the lock and called after it is released, so it may run for
        // long or install another callback without blocking on this mutex.
        callback = hal_callback_;
      }
      if (!callback) break;
      if (c.type == uint16_t(ControlType::BufferFrames))
        callback(0, low);
      else
        callback(low, high);
      break;
    }
    default:
      break;
  }
}

void NetworkBridge::persist_channel_count(uint16_t announced) {
  // Rounds up to the next stored size: 70 becomes 80, 100 becomes 128 and 200 becomes 256.
  const uint32_t wanted = announced <= 64 ? 64 : announced <= 80 ? 80 : announced <= 128 ? 128 : 256;
  // The file is touched only when the rounded size changes, not on each announcement.
  if (wanted == persisted_channel_count_) return;
  std::string error;
  // A file that exists but was refused is left as it is; a failed write is not marked as
  // persisted, so the next announcement tries again; one line per failing spell.
  const auto set_count = [wanted](DriverConfig& config) {
    // Returning false reports that the file already holds this size.
    if (config.channel_count == int32_t(wanted)) return false;
    config.channel_count = int32_t(wanted);
    return true;
  };
  if (update_driver_config(collab_.driver_config_path, set_count, &error) != DriverConfigUpdate::kDone) {
    if (!persist_failure_logged_)
      log().logf("[KelvaneBridge] channel count %u not saved: %s", wanted, error.c_str());
    persist_failure_logged_ = true;
    return;
  }
  // Clearing the flag lets the next failure be logged again.
  persist_failure_logged_ = false;
  persisted_channel_count_ = wanted;
}

}  // namespace kel::driver
