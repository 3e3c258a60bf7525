// The transmit path: the IO thread's writes into the ring and the transmit thread's loop.
#include <algorithm>
#include <cstring>

#include "common/concurrency/atomic_max.h"
#include "common/wire/audio_packetizer.h"
#include "driver/stagebox/frames_duration.h"
#include "driver/stagebox/output_gain_ramp.h"
#include "driver/stagebox/udp_stagebox_transport.h"
#include "platform/host_time.h"
#include "platform/rt_thread.h"

namespace kel::driver {

namespace {

uint32_t saturate_us(uint64_t ns) { return uint32_t(std::min<uint64_t>(ns / 1000, 0xFFFFFFFFull)); }

}  // namespace

// ---- IO thread -----------------------------------------------------------------------------------

size_t UdpStageboxTransport::write_frames(float* src, size_t frames, uint32_t channels) {
  if (channels == 0 || frames == 0 || src == nullptr || running_.load(std::memory_order_acquire) == 0) return 0;
  // A new channel count empties the ring rather than re-framing what is queued; while the transmit
  // thread is inside, this block is dropped and the next write tries again.
  if (channels != tx_ring_.channels() && !tx_ring_.writer_try_reset(channels)) {
    tx_ring_.count_reconfigure_drop(frames);
    return 0;
  }
  if (!tx_ring_.writer_enter()) {
    tx_ring_.count_reconfigure_drop(frames);
    return 0;
  }
  if (claims_.return_state() == ReturnState::Denied) {
    tx_ring_.writer_leave();
    return 0;
  }
  if (StageboxOutputGain* gain = output_gain_.load(std::memory_order_acquire)) {
    OutputGainRamp::apply(*gain, src, frames, channels);
  }
  concealer_.fade_in_after_gap(src, frames, channels);
  const size_t accepted = tx_ring_.write(src, frames * channels) / channels;
  // The concealer copies a block the ring took whole from the ring only when a gap follows; any
  // other block it copies now.
  if (accepted == frames && frames * channels <= OutputGapConcealer::kBlockSamples) {
    tx_last_block_end_ = tx_ring_.write_slot();
    tx_last_block_frames_ = uint32_t(frames);
    tx_last_block_channels_ = channels;
  } else {
    tx_last_block_frames_ = 0;
    concealer_.remember(src, frames, channels);
  }
  // A full ring drops the rest of the block; each such write counts once with the packets given up,
  // so the drops line and the telemetry page show it (the ring keeps the exact sample count).
  if (accepted < frames) frame_drops_.fetch_add(1, std::memory_order_relaxed);
  const uint32_t fill = tx_ring_.fill_samples();
  const uint64_t wake_at = uint64_t(packet_frames_.load(std::memory_order_relaxed)) * channels;
  if (wake_at == 0 || fill >= wake_at) signal_tx_write();
  if (diag_.flight_recorders_on()) {
    FlightRecord r;
    r.mono_ns = now_ns();
    r.epoch = tx_ring_.generation();
    r.frames = uint32_t(frames);
    r.queued_frames = fill / tx_ring_.frame();
    r.flags = accepted < frames ? FlightRecord::kFlagShortWrite : 0;
    diag_.io_flight.push(r);
  }
  tx_ring_.writer_leave();
  return accepted;
}

void UdpStageboxTransport::fill_output_gap(uint32_t frames, uint32_t channels) {
  if (frames == 0 || channels == 0 || running_.load(std::memory_order_acquire) == 0) return;
  if (!tx_ring_.writer_enter()) {
    tx_ring_.count_reconfigure_drop(frames);
    return;
  }
  if (claims_.return_state() != ReturnState::Denied && channels == tx_ring_.channels() &&
      channels <= kBlockSamples) {
    recall_last_block();
    const bool use_last = concealer_.can_repeat(channels);
    const size_t chunk = kBlockSamples / channels;
    bool short_write = false;
    for (size_t done = 0; done < frames;) {
      const size_t k = std::min<size_t>(chunk, frames - done);
      short_write |= tx_ring_.write(concealer_.fill_chunk(done, k, channels, use_last), k * channels) < k * channels;
      done += k;
    }
    if (short_write) frame_drops_.fetch_add(1, std::memory_order_relaxed);
    concealer_.finish_gap(frames, use_last);
    // A gap is filled just before the cycle's own write, which keeps the pace: this one wakes the
    // transmit thread as any other thread would and teaches it nothing about the pace.
    const uint64_t wake_at = uint64_t(packet_frames_.load(std::memory_order_relaxed)) * channels;
    if (wake_at == 0 || tx_ring_.fill_samples() >= wake_at) signal_tx();
  }
  tx_ring_.writer_leave();
}

void UdpStageboxTransport::recall_last_block() {
  if (tx_last_block_frames_ == 0) return;
  // Nothing has been written since that block: its samples are still where it was stored.
  if (float* block = concealer_.remember_in_place(tx_last_block_frames_, tx_last_block_channels_)) {
    tx_ring_.copy_stored(block, tx_last_block_end_, size_t(tx_last_block_frames_) * tx_last_block_channels_);
  }
  tx_last_block_frames_ = 0;
}

void UdpStageboxTransport::signal_tx_write() {
  // The time between writes, smoothed over about eight of them; writes far apart start the
  // learning again.
  const uint64_t now = platform::monotonic_ns();
  const uint64_t interval = now - io_last_write_ns_;
  if (io_last_write_ns_ == 0 || interval > kTxLongestIoPeriodNs) {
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
  const uint64_t due = tx_next_write_ns_.load(std::memory_order_relaxed);
  const uint64_t half = io_period_ns_ / 2;
  uint64_t next = 0;
  if (io_period_ns_ != 0 && due != 0 && now + half > due && now < due + half) {
    next = due + io_period_ns_ + uint64_t(int64_t(now - due) / 8);
  } else if (io_period_ns_ != 0) {
    next = now + io_period_ns_;
  }
  tx_next_write_ns_.store(next, std::memory_order_relaxed);
  // A transmit thread napping until at most half a packet from now takes the packet when its nap
  // ends: audio leaves at most that much later than a woken thread would send it, and this thread
  // makes no system call. A longer nap (a write well ahead of its time) is ended here.
  const uint64_t patience =
      frames_duration_ns(packet_frames_.load(std::memory_order_relaxed), rate_.load(std::memory_order_relaxed)) / 2;
  tx_wake_.wake_within(now, patience);
}

// ---- Transmit thread -----------------------------------------------------------------------------

void UdpStageboxTransport::tx_loop() {
  platform::set_current_thread_name("kel-sbx-tx");
  platform::set_current_thread_realtime(kThreadPeriodNs, kThreadComputationNs, kThreadPeriodNs);
  while (running_.load(std::memory_order_acquire) != 0) {
    // Taken before the turn looks for work: work published during the turn ends the wait at once.
    const uint64_t ticket = tx_wake_.ticket();
    const TxWait wait = tx_turn();
    if (running_.load(std::memory_order_acquire) == 0) break;
    tx_wait(wait, ticket);
  }
}

void UdpStageboxTransport::tx_wait(TxWait wait, uint64_t ticket) {
  const bool napped = tx_napped_;
  tx_napped_ = false;
  switch (wait) {
    case TxWait::kNone:
      break;
    case TxWait::kReset:
      tx_wake_.wait(ticket, kTxResetWaitNs);
      break;
    case TxWait::kGated:
      tx_wake_.wait(ticket, kTxGatedWaitNs);
      break;
    case TxWait::kIdle: {
      // While the IO thread writes at a steady pace, sleep on this thread's own clock until a
      // quarter packet after its next write is due, then take what is there: the write then finds
      // this thread napping and need not wake it. A nap that found nothing (the host late, IO
      // stopped) and an unknown pace fall back to the wait that the write's wake ends; the ticket
      // was taken before the turn that found nothing, so a write since then ends it at once.
      const uint64_t next = tx_next_write_ns_.load(std::memory_order_relaxed);
      if (!napped && next != 0) {
        const uint64_t until =
            next + frames_duration_ns(packet_frames_.load(std::memory_order_relaxed), rate_.load(std::memory_order_relaxed)) / 4;
        const uint64_t now = platform::monotonic_ns();
        if (until > now && until - now <= uint64_t(kTxIdleWaitNs)) {
          tx_napped_ = true;
          tx_wake_.nap_until(until);
          break;
        }
      }
      tx_wake_.wait(ticket, kTxIdleWaitNs);
      break;
    }
  }
}

UdpStageboxTransport::TxWait UdpStageboxTransport::tx_turn() {
  // Read before the ring: a request made after the IO thread's last write finds that write in this
  // turn's drain.
  const uint64_t flush = tx_flush_requests_.load(std::memory_order_acquire);
  const int64_t now = now_ns();
  const bool resetting = tx_ring_.resetting();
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
  if (claims_.immediate_claim_allowed(now) && rx_claim_request_.exchange(0, std::memory_order_acq_rel) != 0) {
    send_claim_rt(now, true);
  }
  if (const uint32_t queued = rate_to_send_.exchange(0, std::memory_order_acq_rel)) {
    send_direct_beacon_rt();
    send_control_rt(make_rate_request(queued));
  }
  const TransmitClaimStep step = claims_.on_transmit_turn(now);
  if (step.action == ClaimAction::Claim) {
    send_claim_rt(now, false);
  } else if (step.action == ClaimAction::Release) {
    send_control_rt(make_release(host_uid(), bound_port()));
  }
  if (echo_.request_due(now)) send_control_rt(make_echo_request(echo_.begin_request(now)));

  const size_t taken = (!gated && !resetting) ? drain_tx_ring(clock, now) : 0;

  if (gated) return TxWait::kGated;
  if (resetting) return TxWait::kReset;
  // Every whole packet written before the request has now left and is counted.
  if (flush != tx_flush_answered_.load(std::memory_order_relaxed)) {
    tx_flush_answered_.store(flush, std::memory_order_release);
    tx_flush_wake_.wake();
  }
  return taken > 0 ? TxWait::kNone : TxWait::kIdle;
}

size_t UdpStageboxTransport::drain_tx_ring(const TransmitClockSource& clock, int64_t now) {
  if (!tx_ring_.reader_enter()) return 0;
  tx_batch_start_ns_ = now;
  size_t taken = 0;
  const uint32_t channels = tx_ring_.channels();
  const uint32_t frames = packet_frames_.load(std::memory_order_relaxed);
  const uint64_t s = uint64_t(frames) * channels;
  if (s != 0 && s <= kBlockSamples) {
    while (tx_ring_.fill_samples() >= s && !tx_ring_.resetting() && running_.load(std::memory_order_acquire) != 0) {
      const size_t k = tx_ring_.read(tx_staging_.get(), size_t(s));
      ++taken;
      if (diag_.flight_recorders_on()) {
        FlightRecord r;
        r.mono_ns = now;
        r.epoch = tx_ring_.generation();
        r.frames = frames;
        r.queued_frames = tx_ring_.fill_samples() / tx_ring_.frame();
        diag_.tx_flight.push(r);
      }
      if (k != s) continue;
      const int fd = socket_.load(std::memory_order_acquire);
      const uint64_t endpoint = box_endpoint_.load(std::memory_order_acquire);
      if (fd == -1) continue;
      if (uint32_t(endpoint >> 32) == 0 || uint16_t(endpoint) == 0) {
        frame_drops_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // A box gone quiet while it is claimed gets no audio until it is heard again.
      const int64_t heard = box_heard_ns_.load(std::memory_order_relaxed);
      if (heard != 0 && now - heard > kBoxQuietNs && claims_.claiming()) {
        frame_drops_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // A destination learned or changed while the box is wanted (a box back on another address, or
      // back on its own after going quiet) gets its announce and claim before any audio; while the
      // claim must wait, its audio is dropped.
      if (endpoint != claimed_endpoint_.load(std::memory_order_acquire) && claims_.claim_window_holds(now)) {
        if (!claims_.immediate_claim_allowed(now)) {
          frame_drops_.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        send_tx_batch();  // audio queued for the old destination leaves before the claim
        send_claim_rt(now, true);
      }
      queue_packet(clock, channels, frames, endpoint, fd);
    }
  }
  tx_ring_.reader_leave();
  send_tx_batch();
  return taken;
}

void UdpStageboxTransport::queue_packet(const TransmitClockSource& clock, uint32_t channels, uint32_t frames,
                                        uint64_t endpoint, int fd) {
  const float* staging = tx_staging_.get();
  float* packet = tx_packet_.get();
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < channels; ++c) packet[size_t(c) * frames + f] = staging[size_t(f) * channels + c];
  }
  AudioBlockSource source;
  source.samples = packet;
  source.layout = kLayoutPlanar;
  source.magic = kAudioMagicKel2;
  source.total_channels = uint16_t(channels);
  source.frames = uint16_t(frames);
  source.mtu = mtu_.load(std::memory_order_relaxed);
  source.sequence = tx_sequence_++;
  source.sample_rate = rate_.load(std::memory_order_relaxed);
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
  const TransmitBatch::Target target{fd, endpoint, SourceRoute::unpack(source_route_.load(std::memory_order_acquire))};
  if (!tx_batch_.takes(target, most_datagrams, most_bytes)) send_tx_batch();
  tx_batch_.begin_packet(target);
  const size_t built = packetize_audio_one_after_another(
      source, tx_batch_.tail(), tx_batch_.room(), kDatagramBufferSize,
      [this](const uint8_t*, size_t length, uint16_t, uint16_t) { tx_batch_.add(length); });
  tx_batch_.end_packet();
  if (built == 0) {
    encode_errors_.fetch_add(1, std::memory_order_relaxed);
    frame_drops_.fetch_add(1, std::memory_order_relaxed);
  }
}

void UdpStageboxTransport::send_tx_batch() {
  if (tx_batch_.empty()) return;
  const uint32_t failed_calls =
      udpseam::test_send_to_hook() != nullptr ? send_tx_batch_one_by_one() : send_tx_batch_together();
  // One clock reading per batch: the time from the batch's first ring read to the system's return
  // stands for the packets and for the send call (building them is a small share of it).
  const int64_t now = now_ns();

  uint64_t sent = 0;
  for (size_t p = 0; p < tx_batch_.packets(); ++p) {
    const size_t given_up = tx_batch_.packet_given_up(p);
    sent += tx_batch_.packet_datagrams(p) - given_up;
    if (given_up != 0) {
      slice_drops_.fetch_add(given_up, std::memory_order_relaxed);
      frame_drops_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  datagrams_sent_.fetch_add(sent, std::memory_order_relaxed);
  int32_t unset = -1;
  const int64_t since_claim = (now - claim_epoch_.load(std::memory_order_relaxed)) / 1'000'000;
  if (first_audio_ms_.compare_exchange_strong(unset, int32_t(std::clamp<int64_t>(since_claim, 0, INT32_MAX)),
                                              std::memory_order_relaxed)) {
    awaiting_first_audio_.store(0, std::memory_order_relaxed);
  }
  const uint64_t batch_ns = now > tx_batch_start_ns_ ? uint64_t(now - tx_batch_start_ns_) : 0;
  kel::atomic_max(max_tx_packet_ns_, batch_ns);
  diag_.tx_packet_hist.add(batch_ns);
  diag_.tx_send_hist.add(batch_ns);
  if (failed_calls != 0) diag_.failed_sends.fetch_add(failed_calls, std::memory_order_relaxed);
  const int64_t previous = last_tx_packet_.exchange(now, std::memory_order_relaxed);
  if (previous != 0 && now > previous) {
    const uint64_t interval = uint64_t(now - previous);
    kel::atomic_max(max_tx_interval_ns_, interval);
    record_tx_pause(interval);
  }
  tx_batch_.clear();
  tx_batch_start_ns_ = now;
}

uint32_t UdpStageboxTransport::send_tx_batch_one_by_one() {
  const TransmitBatch::Target& target = tx_batch_.target();
  const udpseam::Destination destination{uint32_t(target.endpoint >> 32), uint16_t(target.endpoint)};
  uint32_t failed_calls = 0;
  for (size_t i = 0; i < tx_batch_.count(); ++i) {
    const platform::net::OutgoingDatagram& d = tx_batch_.datagrams()[i];
    uint32_t attempt = 0;
    while (!send_datagram(target.fd, d.data, d.length, destination, target.route.address, target.route.ifindex)) {
      ++failed_calls;
      if (++attempt == kSendAttempts) {
        tx_batch_.give_up(i);
        break;
      }
    }
  }
  return failed_calls;
}

uint32_t UdpStageboxTransport::send_tx_batch_together() {
  const TransmitBatch::Target& target = tx_batch_.target();
  // The source the route names, unless the system refused it for this destination and route
  // lately: then the routing table's choice, tried again with the source after a while.
  uint32_t source = target.route.address;
  if (source != 0 && tx_plain_target_ == target && tx_batch_start_ns_ - tx_plain_since_ns_ < kSourceRetryNs) {
    source = 0;
  }
  uint32_t failed_calls = 0;
  uint32_t attempts = 0;
  size_t next = 0;
  while (next < tx_batch_.count()) {
    const platform::net::BatchSendResult r =
        platform::net::send_batch(target.fd, tx_batch_.datagrams() + next, tx_batch_.count() - next,
                                  uint32_t(target.endpoint >> 32), uint16_t(target.endpoint), source);
    next += r.sent;
    if (r.sent != 0) attempts = 0;
    if (next >= tx_batch_.count()) break;
    if (r.stop == platform::net::SourceSendResult::kFallback && source != 0) {
      source = 0;
      tx_plain_target_ = target;
      tx_plain_since_ns_ = tx_batch_start_ns_;
      continue;
    }
    // The datagram at next was refused: a failed attempt of its own; after the last one it is given
    // up and the rest go on.
    ++failed_calls;
    if (++attempts == kSendAttempts) {
      tx_batch_.give_up(next++);
      attempts = 0;
    }
  }
  return failed_calls;
}

void UdpStageboxTransport::record_tx_pause(uint64_t interval_ns) {
  if (interval_ns <= uint64_t(kPauseFloorNs)) return;
  const uint32_t host = host_buffer_frames_.load(std::memory_order_relaxed);
  const uint64_t frames = host != 0 ? host : packet_frames_.load(std::memory_order_relaxed);
  const uint32_t rate = rate_.load(std::memory_order_relaxed);
  uint64_t expected = frames_duration_ns(frames, rate);
  expected += expected / 2;
  const uint64_t threshold = std::max<uint64_t>(expected, uint64_t(kPauseFloorNs));
  if (interval_ns > threshold) diag_.tx_events.push(kEventTxPause, saturate_us(interval_ns));
}

// ---- Control records on the transmit thread ------------------------------------------------------

bool UdpStageboxTransport::send_announce_to_box() {
  const int fd = socket_.load(std::memory_order_acquire);
  const uint32_t address = uint32_t(box_endpoint_.load(std::memory_order_acquire) >> 32);
  if (announce_port_ == 0 || fd == -1 || address == 0) return true;  // nothing to send is not a failure
  const SourceRoute route = SourceRoute::unpack(source_route_.load(std::memory_order_acquire));
  return send_datagram(fd, announce_.data(), announce_.size(), udpseam::Destination{address, announce_port_},
                       route.address, route.ifindex);
}

void UdpStageboxTransport::send_direct_beacon_rt() {
  if (!send_announce_to_box()) queue_pending(2, nullptr);
}

void UdpStageboxTransport::send_claim_rt(int64_t now, bool immediate) {
  const uint64_t endpoint = box_endpoint_.load(std::memory_order_acquire);
  send_direct_beacon_rt();
  send_control_rt(make_claim(host_uid(), bound_port()));
  if (immediate) {
    claims_.note_immediate_claim(now);
  } else {
    claims_.note_claim_sent(now);
  }
  claimed_endpoint_.store(endpoint, std::memory_order_release);
}

void UdpStageboxTransport::send_control_rt(const ControlDatagram& record) {
  const uint64_t endpoint = box_endpoint_.load(std::memory_order_acquire);
  if (socket_.load(std::memory_order_acquire) == -1 || uint32_t(endpoint >> 32) == 0 || uint16_t(endpoint) == 0) {
    return;
  }
  uint8_t bytes[kControlDatagramSize];
  write_control(record, bytes);
  if (!send_to_box(bytes, sizeof bytes)) queue_pending(1, bytes);
}

void UdpStageboxTransport::queue_pending(uint8_t kind, const uint8_t* bytes) {
  for (PendingControl& p : pending_) {
    if (p.kind != 0) continue;
    p.kind = kind;
    p.attempts = 1;
    if (bytes != nullptr) std::memcpy(p.bytes, bytes, kControlDatagramSize);
    return;
  }
}

void UdpStageboxTransport::retry_pending_controls() {
  for (PendingControl& p : pending_) {
    if (p.kind == 0) continue;
    const bool ok = p.kind == 2 ? send_announce_to_box() : send_to_box(p.bytes, sizeof p.bytes);
    if (ok || ++p.attempts >= kSendAttempts) p.kind = 0;
  }
}

}  // namespace kel::driver
