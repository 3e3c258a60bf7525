// The receive path: the receive thread's batches, status, echo replies and audio.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/audio/network_sample_guard.h"
#include "common/concurrency/atomic_max.h"
#include "common/wire/audio_datagram.h"
#include "common/wire/node_status_datagram.h"
#include "driver/stagebox/frames_duration.h"
#include "driver/stagebox/stagebox_geometry_rule.h"
#include "driver/stagebox/udp_stagebox_transport.h"
#include "platform/rt_thread.h"

namespace kel::driver {
namespace {

uint32_t read_magic(const uint8_t* data) {
  uint32_t magic;
  std::memcpy(&magic, data, sizeof magic);
  return magic;
}

}  // namespace

void UdpStageboxTransport::rx_loop() {
  platform::set_current_thread_name("kel-sbx-rx");
  platform::set_current_thread_realtime(kThreadPeriodNs, kThreadComputationNs, kThreadPeriodNs);
  while (running_.load(std::memory_order_acquire) != 0) {
    if (socket_.load(std::memory_order_acquire) == -1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    rx_turn(true);
  }
}

size_t UdpStageboxTransport::rx_turn(bool may_wait) {
  const int fd = socket_.load(std::memory_order_acquire);
  if (fd == -1) return 0;
  bool queued_only = false;
  if (may_wait) {
    // The ticket comes before the test: a claim set after it ends the wait at once.
    const uint64_t ticket = rx_wake_.ticket();
    if (rx_next_drain_ns_ != 0 && claims_.claiming()) {
      // Streaming: sleep until the next packets should be in, then take what is queued.
      const int64_t left = rx_next_drain_ns_ - now_ns();
      if (left > 0) rx_wake_.wait(ticket, uint64_t(left));
      queued_only = true;
    } else if (rx_batch_full_.load(std::memory_order_relaxed) == 0 && !claims_.claiming()) {
      rx_wake_.wait(ticket, kRxIdleWaitNs);
    }
  }
  rx_next_drain_ns_ = 0;
  rx_newest_arrival_ns_ = 0;
  if (claims_.claiming() && rx_drain_request_.exchange(0, std::memory_order_acq_rel) != 0) {
    for (uint32_t i = 0; i < kDrainBatches; ++i) {
      platform::net::reset_receive_slots(rx_slots_, kRxBatch);
      const size_t got = sockets_->receive_batch(fd, rx_slots_, kRxBatch);
      if (got > 0) rx_dispatch(got, true);
      if (got < kRxBatch) break;
    }
  }
  size_t total = 0;
  size_t count = 0;
  uint32_t batches = 0;
  do {
    platform::net::reset_receive_slots(rx_slots_, kRxBatch);
    count = queued_only ? sockets_->receive_queued(fd, rx_slots_, kRxBatch)
                        : sockets_->receive_batch(fd, rx_slots_, kRxBatch);
    if (count > 0) {
      if (claims_.claiming()) {
        diag_.rx_batches.fetch_add(1, std::memory_order_relaxed);
        diag_.rx_datagrams.fetch_add(count, std::memory_order_relaxed);
      }
      rx_dispatch(count, false);
      total += count;
    }
  } while (queued_only && count == kRxBatch && ++batches < kRxDrainMaxBatches);
  rx_batch_full_.store(count == kRxBatch ? 1 : 0, std::memory_order_relaxed);
  // The next drain follows the box's bursts: kRxPacketsPerDrain packets after the newest datagram
  // taken, or, when the IO thread's cycles are longer than that, just before its next read (what
  // comes in before the drain is read in the same cycle as if it had been taken on arrival). Nothing
  // queued, no audio or no packet duration: the next turn waits for a datagram; a queue still full:
  // the next turn takes more at once.
  if (may_wait && total > 0 && count < kRxBatch && rx_newest_arrival_ns_ != 0 && rx_packet_ns_ > 0 &&
      claims_.claiming()) {
    rx_next_drain_ns_ = next_drain_ns(now_ns(), rx_newest_arrival_ns_, rx_packet_ns_, read_phase_);
  }
  return total;
}

int64_t UdpStageboxTransport::next_drain_ns(int64_t now_ns, int64_t newest_arrival_ns, int64_t packet_ns,
                                            const IoReadPhase& reads) {
  const int64_t span = int64_t(kRxPacketsPerDrain) * packet_ns + kRxDrainSlackNs;
  if (reads.period_ns() > span) {
    const int64_t lead = std::min(kRxReadLeadNs, (packet_ns + kRxDrainSlackNs) / 2);
    const int64_t read = reads.next_read_after(now_ns + lead);
    if (read != 0) return read - lead;
  }
  return std::min(newest_arrival_ns + span, now_ns + span);
}

int64_t UdpStageboxTransport::arrival_ns(const platform::net::ReceiveSlot& slot, int64_t batch_steady_ns,
                                         int64_t batch_wall_ns, int64_t dispatch_ns) const {
  if (slot.time_source != platform::net::ReceiveTimeSource::kKernel || slot.receive_time_us <= 0 ||
      batch_wall_ns <= 0) {
    return dispatch_ns;
  }
  const int64_t age = batch_wall_ns - slot.receive_time_us * 1000;
  if (age < 0 || age > kMaxStampAgeNs) return dispatch_ns;
  return batch_steady_ns - age;
}

void UdpStageboxTransport::rx_dispatch(size_t count, bool draining) {
  const uint32_t box = uint32_t(box_endpoint_.load(std::memory_order_acquire) >> 32);
  // Both clocks once per batch: the kernel's wall-clock stamps are mapped onto the steady clock.
  const int64_t batch_steady = now_ns();
  const int64_t batch_wall = clock_->wall_ns();
  for (size_t i = 0; i < count && i < kRxBatch; ++i) {
    const platform::net::ReceiveSlot& slot = rx_slots_[i];
    const size_t length = std::min(slot.length, slot.capacity);
    const int64_t now = now_ns();
    const int64_t arrival = arrival_ns(slot, batch_steady, batch_wall, now);
    if (length == kControlDatagramSize && is_control_datagram(slot.data, length)) {
      if (box != 0 && slot.source_address != box) {
        foreign_rejects_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      ControlDatagram record;
      if (parse_control(slot.data, length, &record) == ControlParseStatus::Ok && record.is(ControlType::EchoReply)) {
        echo_.take_reply(record.low(), arrival);
      }
      continue;
    }
    if (length < kAudioHeaderSize) continue;
    if (box != 0 && slot.source_address != box) {
      foreign_rejects_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    note_box_heard(now);
    if (is_audio_magic(read_magic(slot.data))) note_box_audio(slot.data);
    if (draining && read_magic(slot.data) != kNodeStatusMagic) {
      drained_datagrams_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    diag_.count_coverage(slot.time_source);
    if (diag_.flight_recorders_on()) {
      // The record shows the ring as this datagram finds it: the datagrams before it are in.
      push_rx_packets();
      FlightRecord r;
      r.mono_ns = now;
      r.epoch = playout_.configure_generation();
      r.queued_frames = playout_.fill_frames();
      diag_.rx_flight.push(r);
    }
    handle_datagram(slot.data, length, now, arrival);
  }
  push_rx_packets();
}

void UdpStageboxTransport::note_box_audio(const uint8_t* data) {
  // The caller saw a whole header; wire fields are little-endian, as the host.
  std::memcpy(&rx_box_audio_.last_sequence, data + offsetof(AudioDatagramHeader, sequence), sizeof(uint32_t));
  std::memcpy(&rx_box_audio_.last_first_channel, data + offsetof(AudioDatagramHeader, first_channel),
              sizeof(uint16_t));
  ++rx_box_audio_.datagrams;
  rx_box_audio_.taken = 1;
  // The only writer: the first try always succeeds.
  box_audio_mark_.try_store(rx_box_audio_, 4);
}

void UdpStageboxTransport::push_rx_packets() {
  if (rx_packet_count_ == 0) return;
  playout_.push_packets(rx_packets_, rx_packet_count_);
  rx_packet_count_ = 0;
}

void UdpStageboxTransport::note_box_heard(int64_t now) {
  const int64_t previous = box_heard_ns_.exchange(now, std::memory_order_relaxed);
  // A box back after going quiet (a reboot, a cable) is claimed before it gets audio again, as a
  // box on a new address is.
  if (previous != 0 && now - previous > kBoxQuietNs && claims_.claiming()) {
    claimed_endpoint_.store(0, std::memory_order_release);
    rx_claim_request_.store(1, std::memory_order_release);
    signal_tx();
  }
}

void UdpStageboxTransport::handle_datagram(uint8_t* data, size_t length, int64_t now, int64_t arrival) {
  if (data == nullptr || length < kAudioHeaderSize) return;
  const uint32_t magic = read_magic(data);
  if (magic == kNodeStatusMagic) {
    handle_status(data, length, now);
  } else if (is_audio_magic(magic)) {
    handle_audio(data, length, arrival);
  }
}

void UdpStageboxTransport::handle_status(const uint8_t* data, size_t length, int64_t now) {
  const StageboxStatus status = parse_stagebox_status(data, length);
  if (!status.valid()) return;

  // The box may move its data port; the host follows and claims again while it wants the box.
  const uint16_t port = status.record.receive_port;
  if (port != 0 && port != box_port_.load(std::memory_order_acquire)) {
    publish_port(port);
    if (claims_.claim_window_holds(now)) {
      rx_claim_request_.store(1, std::memory_order_release);
      signal_tx();
    }
  }

  StageboxOwner owner;
  if (stagebox_owner_from_status(status, &owner)) {
    LocalClaimant self;
    self.address = local_address_.load(std::memory_order_acquire);
    self.bound_port = bound_port_.load(std::memory_order_relaxed);
    self.host_uid = host_uid_.load(std::memory_order_relaxed);
    const OwnershipDecision decision = decide_ownership(owner, self, claims_.claim_window_holds(now));
    if (decision.claim_refresh) {
      rx_claim_request_.store(1, std::memory_order_release);
      signal_tx();
    }
    const OwnershipChange change = claims_.store_ownership(decision.state, now);
    if (change.rate_to_send != 0) {
      rate_to_send_.store(change.rate_to_send, std::memory_order_release);
      signal_tx();
    }
    if (change.changed()) {
      notices_.push(ReturnNotice{change.old_state, change.new_state, owner});
      notify_wake_.wake();
    }
  }

  if (status.group_valid(StatusGroup::V12)) playout_.tuning().set_box_playout_byte(status.record.playout_byte);

  const uint8_t mode = stagebox_latency_mode(status);
  if (box_latency_mode_.exchange(mode, std::memory_order_relaxed) != mode) {
    latency_mode_changed_.store(1, std::memory_order_release);
  }
  playout_.tuning().set_box_margin_pair(MarginPair{mode == 2 ? 3u : 4u, 6u});

  StageboxGeometry announced;
  if (extract_stagebox_geometry(status, &announced)) {
    const StageboxGeometry stored = geometry_.load();
    // The box sends audio only to its owner, but its status already tells its rate.
    const uint32_t status_rate = stagebox_status_rate(status);
    announced.rate = status_rate != 0 ? status_rate : stored.rate;
    if (std::memcmp(&announced, &stored, sizeof announced) != 0) {
      geometry_.store(announced);
      geometry_generation_.fetch_add(1, std::memory_order_acq_rel);
    }
  }
}

void UdpStageboxTransport::publish_geometry_rate(uint32_t rate) {
  StageboxGeometry g = geometry_.load();
  if (g.rate == rate) return;
  g.rate = rate;
  geometry_.store(g);
  geometry_generation_.fetch_add(1, std::memory_order_acq_rel);
}

void UdpStageboxTransport::handle_audio(uint8_t* data, size_t length, int64_t arrival) {
  AudioDatagram audio;
  if (parse_audio_datagram(data, length, &audio) != AudioParseStatus::Ok) return;
  const bool claiming = claims_.claiming();
  if (claiming && rx_resync_request_.exchange(0, std::memory_order_acq_rel) != 0) {
    push_rx_packets();  // the datagrams before the resync go in before it
    playout_.rx_resync();
    last_rx_arrival_.store(0, std::memory_order_relaxed);
    max_rx_gap_ns_.store(0, std::memory_order_relaxed);
  }
  // The record is decoded into the batch's next free place and kept there only if it goes to the
  // playout.
  if (rx_packet_count_ == kRxBatch) push_rx_packets();
  net::DecodedPacket& packet = rx_packets_[rx_packet_count_];
  net::decode_packet(audio, packet);

  if (claiming) {
    // Gaps between arrivals, not between dispatches: the thread takes the datagrams in bursts.
    const int64_t previous = last_rx_arrival_.exchange(arrival, std::memory_order_relaxed);
    if (previous != 0 && arrival > previous) {
      const uint64_t gap = uint64_t(arrival - previous);
      kel::atomic_max(max_rx_gap_ns_, gap);
      diag_.rx_gap_hist.add(gap);
      record_rx_pause(gap, packet);
    }
    rx_newest_arrival_ns_ = std::max(rx_newest_arrival_ns_, arrival);
    if (packet.first_channel == 0) {
      const int64_t duration = int64_t(frames_duration_ns(packet.frames, packet.sample_rate));
      rx_packet_ns_ = duration <= kRxMaxPacketNs ? duration : 0;
      rate_tracker_.track_packet(packet.sequence,
                                 packet.sample_rate != 0 ? packet.sample_rate : rate_.load(std::memory_order_relaxed),
                                 packet.frames, arrival);
    }
  }
  if (packet.sample_rate != 0 && StageboxGeometry::rate_index(packet.sample_rate) >= 0) {
    publish_geometry_rate(packet.sample_rate);
  }
  // A box with more channels than a device carries plays its first ones: the slices within the cap
  // count as datagrams of a box with exactly the cap, the slices beyond it are left out.
  const uint32_t carried = input_channels_.load(std::memory_order_relaxed);
  if (carried == kMaxStageboxChannels && packet.total_channels > carried) {
    if (uint32_t(packet.first_channel) + packet.channels > carried) return;
    packet.total_channels = uint16_t(carried);
  }
  if (packet.total_channels != carried) {
    mismatch_channels_.store(packet.total_channels, std::memory_order_relaxed);
    mismatch_rejects_.fetch_add(1, std::memory_order_relaxed);
  } else if (claiming) {
    // The box's samples go to applications: nothing that is not finite, nothing beyond +-4.0.
    const GuardedSamples guarded =
        guard_network_samples(reinterpret_cast<float*>(data + (audio.samples - data)), size_t(packet.sample_count));
    if (guarded.non_finite != 0) non_finite_input_samples_.fetch_add(guarded.non_finite, std::memory_order_relaxed);
    if (guarded.limited != 0) limited_input_samples_.fetch_add(guarded.limited, std::memory_order_relaxed);
    ++rx_packet_count_;
  }
}

void UdpStageboxTransport::record_rx_pause(uint64_t gap_ns, const net::DecodedPacket& packet) {
  if (gap_ns <= uint64_t(kPauseFloorNs)) return;
  uint64_t expected = frames_duration_ns(packet.frames, packet.sample_rate);
  expected += expected / 2;
  const uint64_t threshold = std::max<uint64_t>(expected, uint64_t(kPauseFloorNs));
  if (gap_ns > threshold) {
    diag_.rx_events.push(kEventRxPause, uint32_t(std::min<uint64_t>(gap_ns / 1000, 0xFFFFFFFFull)));
  }
}

}  // namespace kel::driver
