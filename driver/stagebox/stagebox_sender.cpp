#include "driver/stagebox/stagebox_sender.h"

#include <algorithm>
#include <cstring>

#include "common/concurrency/atomic_max.h"
#include "common/wire/audio_packetizer.h"
#include "driver/stagebox/frames_duration.h"
#include "driver/stagebox/output_gain_ramp.h"
#include "driver/stagebox/transport_thread_budget.h"
#include "platform/host_time.h"
#include "platform/rt_thread.h"

namespace kel::driver {
namespace {

uint32_t saturate_us(uint64_t ns) { return uint32_t(std::min<uint64_t>(ns / 1000, 0xFFFFFFFFull)); }

}  // namespace

StageboxSender::StageboxSender(const ITransportClock& clock, const kel::Seqlock<TransportSettings>& settings,
                               UdpBoxLink& link, ClaimKeeper& claims, StageboxTransportDiagnostics& diagnostics,
                               const std::atomic<uint8_t>& running)
    : clock_(clock),
      settings_(settings),
      link_(link),
      claims_(claims),
      diag_(diagnostics),
      running_(running),
      staging_(new float[kBlockSamples]()),
      packet_(new float[kBlockSamples]()) {
  ring_.reset_and_release(kDefaultOutputs);
}

// ---- IO thread -----------------------------------------------------------------------------------

size_t StageboxSender::write(float* src, size_t frames, uint32_t channels) {
  if (channels == 0 || frames == 0 || src == nullptr || running_.load(std::memory_order_acquire) == 0) return 0;
  // A new channel count empties the ring rather than re-framing what is queued; while the transmit
  // thread is inside, this block is dropped and the next write tries again.
  if (channels != ring_.channels() && !ring_.writer_try_reset(channels)) {
    ring_.count_reconfigure_drop(frames);
    return 0;
  }
  if (!ring_.writer_enter()) {
    ring_.count_reconfigure_drop(frames);
    return 0;
  }
  if (claims_.state().return_state() == ReturnState::Denied) {
    ring_.writer_leave();
    return 0;
  }
  if (StageboxOutputGain* gain = output_gain_.load(std::memory_order_acquire)) {
    OutputGainRamp::apply(*gain, src, frames, channels);
  }
  concealer_.fade_in_after_gap(src, frames, channels);
  const size_t accepted = ring_.write(src, frames * channels) / channels;
  // The concealer copies a block the ring took whole from the ring only when a gap follows; any
  // other block it copies now.
  if (accepted == frames && frames * channels <= OutputGapConcealer::kBlockSamples) {
    last_block_end_ = ring_.write_slot();
    last_block_frames_ = uint32_t(frames);
    last_block_channels_ = channels;
  } else {
    last_block_frames_ = 0;
    concealer_.remember(src, frames, channels);
  }
  // A full ring drops the rest of the block; each such write counts once with the packets given up,
  // so the drops line and the telemetry page show it (the ring keeps the exact sample count).
  if (accepted < frames) frame_drops_.fetch_add(1, std::memory_order_relaxed);
  const uint32_t fill = ring_.fill_samples();
  const uint32_t packet_frames = this->packet_frames();
  const uint64_t wake_at = uint64_t(packet_frames) * channels;
  if (wake_at == 0 || fill >= wake_at) signal_write(packet_frames);
  if (diag_.flight_recorders_on()) {
    FlightRecord r;
    r.mono_ns = clock_.steady_ns();
    r.epoch = ring_.generation();
    r.frames = uint32_t(frames);
    r.queued_frames = fill / ring_.frame();
    r.flags = accepted < frames ? FlightRecord::kFlagShortWrite : 0;
    diag_.io_flight.push(r);
  }
  ring_.writer_leave();
  return accepted;
}

void StageboxSender::fill_gap(uint32_t frames, uint32_t channels) {
  if (frames == 0 || channels == 0 || running_.load(std::memory_order_acquire) == 0) return;
  if (!ring_.writer_enter()) {
    ring_.count_reconfigure_drop(frames);
    return;
  }
  if (claims_.state().return_state() != ReturnState::Denied && channels == ring_.channels() &&
      channels <= kBlockSamples) {
    recall_last_block();
    const bool use_last = concealer_.can_repeat(channels);
    const size_t chunk = kBlockSamples / channels;
    bool short_write = false;
    for (size_t done = 0; done < frames;) {
      const size_t k = std::min<size_t>(chunk, frames - done);
      short_write |= ring_.write(concealer_.fill_chunk(done, k, channels, use_last), k * channels) < k * channels;
      done += k;
    }
    if (short_write) frame_drops_.fetch_add(1, std::memory_order_relaxed);
    concealer_.finish_gap(frames, use_last);
    // A gap is filled just before the cycle's own write, which keeps the pace: this one wakes the
    // transmit thread as any other thread would and teaches it nothing about the pace.
    const uint64_t wake_at = uint64_t(packet_frames()) * channels;
    if (wake_at == 0 || ring_.fill_samples() >= wake_at) wake_.wake();
  }
  ring_.writer_leave();
}

void StageboxSender::recall_last_block() {
  if (last_block_frames_ == 0) return;
  // Nothing has been written since that block: its samples are still where it was stored.
  if (float* block = concealer_.remember_in_place(last_block_frames_, last_block_channels_)) {
    ring_.copy_stored(block, last_block_end_, size_t(last_block_frames_) * last_block_channels_);
  }
  last_block_frames_ = 0;
}

void StageboxSender::signal_write(uint32_t packet_frames) {
  // The time between writes, smoothed over about eight of them; writes far apart start the
  // learning again.
  const uint64_t now = platform::monotonic_ns();
  const uint64_t interval = now - io_last_write_ns_;
  if (io_last_write_ns_ == 0 || interval > kLongestIoPeriodNs) {
    io_period_ns_ = 0;
  } else if (io_period_ns_ == 0) {
    io_period_ns_ = interval;
  } else {
    io_period_ns_ = io_period_ns_ - io_period_ns_ / 8 + interval / 8;
  }
  io_last_write_ns_ = now;
  // The next write is due one period after this one was due, not after this one came: a write
  // that comes late moves the schedule by an eighth of its lateness only, so the write after it,
  // on time again, is not taken for an early one. A write more than half a period off the
  // schedule starts it again from now.
  const uint64_t due = next_write_ns_.load(std::memory_order_relaxed);
  const uint64_t half = io_period_ns_ / 2;
  uint64_t next = 0;
  if (io_period_ns_ != 0 && due != 0 && now + half > due && now < due + half) {
    next = due + io_period_ns_ + uint64_t(int64_t(now - due) / 8);
  } else if (io_period_ns_ != 0) {
    next = now + io_period_ns_;
  }
  next_write_ns_.store(next, std::memory_order_relaxed);
  // A transmit thread napping until at most half a packet from now takes the packet when its nap
  // ends: audio leaves at most that much later than a woken thread would send it, and this thread
  // makes no system call. A longer nap (a write well ahead of its time) is ended here. The
  // settings are those of the last write when a control writer is inside.
  settings_.try_load(&io_settings_, 8);
  const uint64_t patience = frames_duration_ns(packet_frames, io_settings_.rate) / 2;
  wake_.wake_within(now, patience);
}

// ---- Transmit thread -----------------------------------------------------------------------------

void StageboxSender::run() {
  platform::set_current_thread_name("kel-sbx-tx");
  platform::set_current_thread_realtime(TransportThreadBudget::kPeriodNs, TransportThreadBudget::kComputationNs,
                                        TransportThreadBudget::kPeriodNs);
  while (running_.load(std::memory_order_acquire) != 0) {
    // Taken before the turn looks for work: work published during the turn ends the wait at once.
    const uint64_t ticket = wake_.ticket();
    const Wait next = turn();
    if (running_.load(std::memory_order_acquire) == 0) break;
    wait(next, ticket);
  }
}

void StageboxSender::wait(Wait wait, uint64_t ticket) {
  const bool napped = napped_;
  napped_ = false;
  switch (wait) {
    case Wait::kNone:
      break;
    case Wait::kReset:
      wake_.wait(ticket, kResetWaitNs);
      break;
    case Wait::kGated:
      wake_.wait(ticket, kGatedWaitNs);
      break;
    case Wait::kIdle: {
      // While the IO thread writes at a steady pace, sleep on this thread's own clock until a
      // quarter packet after its next write is due, then take what is there: the write then finds
      // this thread napping and need not wake it. A nap that found nothing (the host late, IO
      // stopped) and an unknown pace fall back to the wait that the write's wake ends; the ticket
      // was taken before the turn that found nothing, so a write since then ends it at once.
      const uint64_t next = next_write_ns_.load(std::memory_order_relaxed);
      if (!napped && next != 0) {
        const uint64_t until = next + frames_duration_ns(packet_frames(), turn_settings_.rate) / 4;
        const uint64_t now = platform::monotonic_ns();
        if (until > now && until - now <= uint64_t(kIdleWaitNs)) {
          napped_ = true;
          wake_.nap_until(until);
          break;
        }
      }
      wake_.wait(ticket, kIdleWaitNs);
      break;
    }
  }
}

StageboxSender::Wait StageboxSender::turn() {
  // Read before the ring: a request made after the IO thread's last write finds that write in this
  // turn's drain.
  const uint64_t flush = flush_requests_.load(std::memory_order_acquire);
  const int64_t now = clock_.steady_ns();
  // The turn's settings and path, copied once (the last ones when a control writer is inside).
  settings_.try_load(&turn_settings_, 8);
  link_.try_path(&turn_path_);
  turn_fd_ = link_.socket();
  const bool resetting = ring_.resetting();
  const TransmitClockSource clock = clock_source();
  bool gated = false;
  if (clock.timestamp_mode == 1) {
    gated = !(clock.clock_ready != nullptr && clock.clock_ready(clock.context));
  }

  // Control records before audio, so a destination is claimed before audio reaches it: retries of
  // failed sends first, then what the receive path asked for (at most one immediate claim per
  // 100 ms; a request that must wait stays for a later turn), then the claim schedule and the echo. A
  // failed send is retried on the next turn, never waited for here.
  retry_pending_controls();
  const ClaimRequests requests = claims_.take_requests(claims_.state().immediate_claim_allowed(now));
  if (requests.claim_now) send_claim(now, true);
  if (requests.rate != 0) {
    send_announce();
    send_control(make_rate_request(requests.rate));
  }
  const TransmitClaimStep step = claims_.state().on_transmit_turn(now);
  if (step.action == ClaimAction::Claim) {
    send_claim(now, false);
  } else if (step.action == ClaimAction::Release) {
    send_control(make_release(claims_.host_uid(), link_.bound_port()));
  }
  EchoRing& echo = claims_.echo();
  if (echo.request_due(now)) send_control(make_echo_request(echo.begin_request(now)));

  const size_t taken = (!gated && !resetting) ? drain(clock, now) : 0;

  if (gated) return Wait::kGated;
  if (resetting) return Wait::kReset;
  // Every whole packet written before the request has now left and is counted.
  if (flush != flush_answered_.load(std::memory_order_relaxed)) {
    flush_answered_.store(flush, std::memory_order_release);
    flush_wake_.wake();
  }
  return taken > 0 ? Wait::kNone : Wait::kIdle;
}

size_t StageboxSender::drain(const TransmitClockSource& clock, int64_t now) {
  if (!ring_.reader_enter()) return 0;
  batch_start_ns_ = now;
  size_t taken = 0;
  const uint32_t channels = ring_.channels();
  const uint32_t frames = packet_frames();
  const uint64_t s = uint64_t(frames) * channels;
  if (s != 0 && s <= kBlockSamples) {
    while (ring_.fill_samples() >= s && !ring_.resetting() && running_.load(std::memory_order_acquire) != 0) {
      const size_t k = ring_.read(staging_.get(), size_t(s));
      ++taken;
      if (diag_.flight_recorders_on()) {
        FlightRecord r;
        r.mono_ns = now;
        r.epoch = ring_.generation();
        r.frames = frames;
        r.queued_frames = ring_.fill_samples() / ring_.frame();
        diag_.tx_flight.push(r);
      }
      if (k != s) continue;
      if (turn_fd_ == -1) continue;
      if (!turn_path_.reachable()) {
        frame_drops_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // A box gone quiet while it is claimed gets no audio until it is heard again.
      if (claims_.box_gone_quiet(now)) {
        frame_drops_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // A destination learned or changed while the box is wanted (a box back on another address, or
      // back on its own after going quiet) gets its announce and claim before any audio; while the
      // claim must wait, its audio is dropped.
      if (turn_path_.endpoint() != claims_.claimed_endpoint() && claims_.state().claim_window_holds(now)) {
        if (!claims_.state().immediate_claim_allowed(now)) {
          frame_drops_.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        send_batch();  // audio queued for the old destination leaves before the claim
        send_claim(now, true);
      }
      queue_packet(clock, channels, frames);
    }
  }
  ring_.reader_leave();
  send_batch();
  return taken;
}

void StageboxSender::queue_packet(const TransmitClockSource& clock, uint32_t channels, uint32_t frames) {
  const float* staging = staging_.get();
  float* packet = packet_.get();
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < channels; ++c) packet[size_t(c) * frames + f] = staging[size_t(f) * channels + c];
  }
  AudioBlockSource source;
  source.samples = packet;
  source.layout = kLayoutPlanar;
  source.magic = kAudioMagicKel2;
  source.total_channels = uint16_t(channels);
  source.frames = uint16_t(frames);
  source.mtu = turn_settings_.mtu;
  source.sequence = sequence_++;
  source.sample_rate = turn_settings_.rate;
  switch (clock.timestamp_mode) {
    case 1:
      source.timestamp_ns = clock.media_time != nullptr ? clock.media_time(clock.context) : 0;
      source.extra_flags = FLAG_FRAME_MAJOR | FLAG_TIMESTAMP_VALID;
      break;
    case 2:
      source.timestamp_ns = clock.media_time != nullptr ? clock.media_time(clock.context) : 0;
      source.extra_flags = FLAG_FRAME_MAJOR | FLAG_MEDIA_TIME;
      break;
    default:
      source.timestamp_ns = 0;
      source.extra_flags = FLAG_FRAME_MAJOR;
      break;
  }

  // At least one channel per datagram: the packet's datagrams and bytes at most.
  const size_t most_datagrams = channels;
  const size_t most_bytes = size_t(channels) * frames * sizeof(float) + most_datagrams * kAudioHeaderSize;
  const TransmitBatch::Target target{turn_fd_, turn_path_.endpoint(), turn_path_.route};
  if (!batch_.takes(target, most_datagrams, most_bytes)) send_batch();
  batch_.begin_packet(target);
  const size_t built = packetize_audio_one_after_another(
      source, batch_.tail(), batch_.room(), kDatagramBufferSize,
      [this](const uint8_t*, size_t length, uint16_t, uint16_t) { batch_.add(length); });
  batch_.end_packet();
  if (built == 0) {
    encode_errors_.fetch_add(1, std::memory_order_relaxed);
    frame_drops_.fetch_add(1, std::memory_order_relaxed);
  }
}

void StageboxSender::send_batch() {
  if (batch_.empty()) return;
  const uint32_t failed_calls =
      udpseam::test_send_to_hook() != nullptr ? send_batch_one_by_one() : send_batch_together();
  // One clock reading per batch: the time from the batch's first ring read to the system's return
  // stands for the packets and for the send call (building them is a small share of it).
  const int64_t now = clock_.steady_ns();

  uint64_t sent = 0;
  for (size_t p = 0; p < batch_.packets(); ++p) {
    const size_t given_up = batch_.packet_given_up(p);
    sent += batch_.packet_datagrams(p) - given_up;
    if (given_up != 0) {
      slice_drops_.fetch_add(given_up, std::memory_order_relaxed);
      frame_drops_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  datagrams_sent_.fetch_add(sent, std::memory_order_relaxed);
  claims_.note_audio_sent(now);
  const uint64_t batch_ns = now > batch_start_ns_ ? uint64_t(now - batch_start_ns_) : 0;
  kel::atomic_max(max_packet_ns_, batch_ns);
  diag_.tx_packet_hist.add(batch_ns);
  diag_.tx_send_hist.add(batch_ns);
  if (failed_calls != 0) diag_.failed_sends.fetch_add(failed_calls, std::memory_order_relaxed);
  const int64_t previous = last_packet_ns_.exchange(now, std::memory_order_relaxed);
  if (previous != 0 && now > previous) {
    const uint64_t interval = uint64_t(now - previous);
    kel::atomic_max(max_interval_ns_, interval);
    record_pause(interval);
  }
  batch_.clear();
  batch_start_ns_ = now;
}

uint32_t StageboxSender::send_batch_one_by_one() {
  const TransmitBatch::Target& target = batch_.target();
  const udpseam::Destination destination{uint32_t(target.endpoint >> 32), uint16_t(target.endpoint)};
  uint32_t failed_calls = 0;
  for (size_t i = 0; i < batch_.count(); ++i) {
    const platform::net::OutgoingDatagram& d = batch_.datagrams()[i];
    uint32_t attempt = 0;
    while (!UdpBoxLink::send_datagram(target.fd, d.data, d.length, destination, target.route.address,
                                      target.route.ifindex)) {
      ++failed_calls;
      if (++attempt == kSendAttempts) {
        batch_.give_up(i);
        break;
      }
    }
  }
  return failed_calls;
}

uint32_t StageboxSender::send_batch_together() {
  const TransmitBatch::Target& target = batch_.target();
  // The source the route names, unless the system refused it for this destination and route
  // lately: then the routing table's choice, tried again with the source after a while.
  uint32_t source = target.route.address;
  if (source != 0 && plain_target_ == target && batch_start_ns_ - plain_since_ns_ < kSourceRetryNs) {
    source = 0;
  }
  uint32_t failed_calls = 0;
  uint32_t attempts = 0;
  size_t next = 0;
  while (next < batch_.count()) {
    const platform::net::BatchSendResult r =
        platform::net::send_batch(target.fd, batch_.datagrams() + next, batch_.count() - next,
                                  uint32_t(target.endpoint >> 32), uint16_t(target.endpoint), source);
    next += r.sent;
    if (r.sent != 0) attempts = 0;
    if (next >= batch_.count()) break;
    if (r.stop == platform::net::SourceSendResult::kFallback && source != 0) {
      source = 0;
      plain_target_ = target;
      plain_since_ns_ = batch_start_ns_;
      continue;
    }
    // The datagram at next was refused: a failed attempt of its own; after the last one it is given
    // up and the rest go on.
    ++failed_calls;
    if (++attempts == kSendAttempts) {
      batch_.give_up(next++);
      attempts = 0;
    }
  }
  return failed_calls;
}

void StageboxSender::record_pause(uint64_t interval_ns) {
  if (interval_ns <= uint64_t(kPauseFloorNs)) return;
  const uint32_t host = host_buffer_frames();
  const uint64_t frames = host != 0 ? host : packet_frames();
  uint64_t expected = frames_duration_ns(frames, turn_settings_.rate);
  expected += expected / 2;
  const uint64_t threshold = std::max<uint64_t>(expected, uint64_t(kPauseFloorNs));
  if (interval_ns > threshold) diag_.tx_events.push(kEventTxPause, saturate_us(interval_ns));
}

// ---- Control records on the transmit thread ------------------------------------------------------

void StageboxSender::send_announce() {
  if (!link_.send_announce_along(turn_path_, turn_fd_)) queue_pending(2, nullptr);
}

void StageboxSender::send_claim(int64_t now, bool immediate) {
  send_announce();
  send_control(make_claim(claims_.host_uid(), link_.bound_port()));
  if (immediate) {
    claims_.state().note_immediate_claim(now);
  } else {
    claims_.state().note_claim_sent(now);
  }
  claims_.note_claimed(turn_path_.endpoint());
}

void StageboxSender::send_control(const ControlDatagram& record) {
  if (turn_fd_ == -1 || !turn_path_.reachable()) return;
  uint8_t bytes[kControlDatagramSize];
  write_control(record, bytes);
  if (!UdpBoxLink::send_along(turn_path_, turn_fd_, bytes, sizeof bytes)) queue_pending(1, bytes);
}

void StageboxSender::queue_pending(uint8_t kind, const uint8_t* bytes) {
  for (PendingControl& p : pending_) {
    if (p.kind != 0) continue;
    p.kind = kind;
    p.attempts = 1;
    if (bytes != nullptr) std::memcpy(p.bytes, bytes, kControlDatagramSize);
    return;
  }
}

void StageboxSender::retry_pending_controls() {
  for (PendingControl& p : pending_) {
    if (p.kind == 0) continue;
    const bool ok = p.kind == 2 ? link_.send_announce_along(turn_path_, turn_fd_)
                                : UdpBoxLink::send_along(turn_path_, turn_fd_, p.bytes, sizeof p.bytes);
    if (ok || ++p.attempts >= kSendAttempts) p.kind = 0;
  }
}

// ---- Control side --------------------------------------------------------------------------------

void StageboxSender::set_packet_frames(uint32_t frames) {
  const uint64_t value = uint64_t(frames != 0 ? frames : kDefaultPacketFrames) << 32;
  uint64_t word = shape_.load(std::memory_order_relaxed);
  while (!shape_.compare_exchange_weak(word, value | (word & 0xFFFFFFFFull), std::memory_order_relaxed)) {
  }
}

void StageboxSender::set_host_buffer_frames(uint32_t frames) {
  uint64_t word = shape_.load(std::memory_order_relaxed);
  while (!shape_.compare_exchange_weak(word, (word & ~0xFFFFFFFFull) | frames, std::memory_order_relaxed)) {
  }
}

uint32_t StageboxSender::target_frames() const {
  // The transmit thread sends as soon as a packet's frames are queued: what an IO cycle leaves over
  // waits for the cycles that complete its packet.
  const uint64_t shape = shape_.load(std::memory_order_relaxed);
  const uint32_t packet = uint32_t(shape >> 32);
  const uint32_t cycle = uint32_t(shape);
  if (cycle == 0 || packet == 0) return packet;
  const uint32_t rest = cycle % packet;
  if (rest == 0) return 0;
  return (packet - rest + cycle - 1) / cycle * cycle;
}

void StageboxSender::set_transmit_clock(const TransmitClockSource& source) {
  {
    std::lock_guard<std::mutex> hold(clock_lock_);
    clock_source_.store(source);
  }
  wake_.wake();
}

bool StageboxSender::flush(uint64_t timeout_ns) {
  if (running_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> hold(flush_lock_);
  // The transmit thread answers with the first turn that drains after reading this request; the
  // wake ends its nap or wait, so that turn comes at once rather than when the next write is due.
  const uint64_t request = flush_requests_.fetch_add(1, std::memory_order_acq_rel) + 1;
  wake_.wake();
  const uint64_t deadline = platform::monotonic_ns() + timeout_ns;
  for (;;) {
    const uint64_t ticket = flush_wake_.ticket();
    if (flush_answered_.load(std::memory_order_acquire) >= request) return true;
    const uint64_t now = platform::monotonic_ns();
    if (now >= deadline || running_.load(std::memory_order_acquire) == 0) return false;
    flush_wake_.wait(ticket, deadline - now);
  }
}

void StageboxSender::reset_ring(uint32_t outputs) {
  if (ring_.try_quiesce(kQuiesceTimeoutMs)) {
    ring_.reset_and_release(outputs);
  } else {
    ring_.set_reset_pending();
  }
}

void StageboxSender::set_output_channels(uint32_t outputs) {
  if (outputs == 0 || outputs == ring_.channels()) return;
  if (ring_.try_quiesce(kQuiesceTimeoutMs)) ring_.reset_and_release(outputs);
}

void StageboxSender::on_start() {
  for (PendingControl& p : pending_) p.kind = 0;
}

void StageboxSender::forget_intervals() {
  last_packet_ns_.store(0, std::memory_order_relaxed);
  max_interval_ns_.store(0, std::memory_order_relaxed);
}

SenderCounters StageboxSender::counters() const {
  return SenderCounters{datagrams_sent_.load(std::memory_order_relaxed), encode_errors_.load(std::memory_order_relaxed),
                        slice_drops_.load(std::memory_order_relaxed), frame_drops_.load(std::memory_order_relaxed)};
}

}  // namespace kel::driver
