#include "driver/stagebox/stagebox_receiver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/audio/network_sample_guard.h"
#include "common/concurrency/atomic_max.h"
#include "common/wire/audio_datagram.h"
#include "common/wire/control_datagram.h"
#include "common/wire/node_status_datagram.h"
#include "driver/stagebox/frames_duration.h"
#include "driver/stagebox/stagebox_geometry_rule.h"
#include "driver/stagebox/transport_thread_budget.h"
#include "platform/rt_thread.h"

namespace kel::driver {
namespace {

uint32_t read_magic(const uint8_t* data) {
  uint32_t magic;
  std::memcpy(&magic, data, sizeof magic);
  return magic;
}

}  // namespace

StageboxReceiver::StageboxReceiver(IStageboxSocketLayer& sockets, const ITransportClock& clock,
                                   const kel::Seqlock<TransportSettings>& settings, UdpBoxLink& link,
                                   ClaimKeeper& claims, StageboxSender& sender, StageboxInputPlayout& playout,
                                   StageboxTransportDiagnostics& diagnostics, const std::atomic<uint8_t>& running)
    : sockets_(sockets),
      clock_(clock),
      settings_(settings),
      link_(link),
      claims_(claims),
      sender_(sender),
      playout_(playout),
      diag_(diagnostics),
      running_(running),
      buffers_(new uint8_t[kBatch * kBufferBytes]()) {
  for (size_t i = 0; i < kBatch; ++i) {
    slots_[i].data = buffers_.get() + i * kBufferBytes;
    slots_[i].capacity = kBufferBytes;
  }
}

void StageboxReceiver::run() {
  platform::set_current_thread_name("kel-sbx-rx");
  platform::set_current_thread_realtime(TransportThreadBudget::kPeriodNs, TransportThreadBudget::kComputationNs,
                                        TransportThreadBudget::kPeriodNs);
  while (running_.load(std::memory_order_acquire) != 0) {
    if (link_.socket() == -1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    turn(true);
  }
}

void StageboxReceiver::on_claim() {
  resync_request_.store(1, std::memory_order_release);
  drain_request_.store(1, std::memory_order_release);
  wake_.wake();
}

void StageboxReceiver::forget_gaps() {
  last_arrival_ns_.store(0, std::memory_order_relaxed);
  max_gap_ns_.store(0, std::memory_order_relaxed);
}

size_t StageboxReceiver::turn(bool may_wait) {
  const int fd = link_.socket();
  if (fd == -1) return 0;
  const ClaimState& claims = claims_.state();
  bool queued_only = false;
  if (may_wait) {
    // The ticket comes before the test: a claim set after it ends the wait at once.
    const uint64_t ticket = wake_.ticket();
    if (next_drain_ns_ != 0 && claims.claiming()) {
      // Streaming: sleep until the next packets should be in, then take what is queued.
      const int64_t left = next_drain_ns_ - clock_.steady_ns();
      if (left > 0) wake_.wait(ticket, uint64_t(left));
      queued_only = true;
    } else if (!batch_full_ && !claims.claiming()) {
      wake_.wait(ticket, kIdleWaitNs);
    }
  }
  // The turn's settings and path, copied once (the last ones when a control writer is inside).
  settings_.try_load(&turn_settings_, 8);
  link_.try_path(&turn_path_);
  next_drain_ns_ = 0;
  newest_arrival_ns_ = 0;
  if (claims.claiming() && drain_request_.exchange(0, std::memory_order_acq_rel) != 0) {
    for (uint32_t i = 0; i < kDrainBatches; ++i) {
      platform::net::reset_receive_slots(slots_, kBatch);
      const size_t got = sockets_.receive_batch(fd, slots_, kBatch);
      if (got > 0) dispatch(got, true);
      if (got < kBatch) break;
    }
  }
  size_t total = 0;
  size_t count = 0;
  uint32_t batches = 0;
  do {
    platform::net::reset_receive_slots(slots_, kBatch);
    count = queued_only ? sockets_.receive_queued(fd, slots_, kBatch) : sockets_.receive_batch(fd, slots_, kBatch);
    if (count > 0) {
      if (claims.claiming()) {
        diag_.rx_batches.fetch_add(1, std::memory_order_relaxed);
        diag_.rx_datagrams.fetch_add(count, std::memory_order_relaxed);
      }
      dispatch(count, false);
      total += count;
    }
  } while (queued_only && count == kBatch && ++batches < kDrainMaxBatches);
  batch_full_ = count == kBatch;
  // The next drain follows the box's bursts: kPacketsPerDrain packets after the newest datagram
  // taken, or, when the IO thread's cycles are longer than that, just before its next read (what
  // comes in before the drain is read in the same cycle as if it had been taken on arrival). Nothing
  // queued, no audio or no packet duration: the next turn waits for a datagram; a queue still full:
  // the next turn takes more at once.
  if (may_wait && total > 0 && count < kBatch && newest_arrival_ns_ != 0 && packet_ns_ > 0 && claims.claiming()) {
    next_drain_ns_ = next_drain_ns(clock_.steady_ns(), newest_arrival_ns_, packet_ns_, read_phase_);
  }
  return total;
}

int64_t StageboxReceiver::next_drain_ns(int64_t now_ns, int64_t newest_arrival_ns, int64_t packet_ns,
                                        const IoReadPhase& reads) {
  const int64_t span = int64_t(kPacketsPerDrain) * packet_ns + kDrainSlackNs;
  if (reads.period_ns() > span) {
    const int64_t lead = std::min(kReadLeadNs, (packet_ns + kDrainSlackNs) / 2);
    const int64_t read = reads.next_read_after(now_ns + lead);
    if (read != 0) return read - lead;
  }
  return std::min(newest_arrival_ns + span, now_ns + span);
}

int64_t StageboxReceiver::arrival_ns(const platform::net::ReceiveSlot& slot, int64_t batch_steady_ns,
                                     int64_t batch_wall_ns, int64_t dispatch_ns) const {
  if (slot.time_source != platform::net::ReceiveTimeSource::kKernel || slot.receive_time_us <= 0 ||
      batch_wall_ns <= 0) {
    return dispatch_ns;
  }
  const int64_t age = batch_wall_ns - slot.receive_time_us * 1000;
  if (age < 0 || age > kMaxStampAgeNs) return dispatch_ns;
  return batch_steady_ns - age;
}

void StageboxReceiver::dispatch(size_t count, bool draining) {
  const uint32_t box = turn_path_.address;
  // Both clocks once per batch: the kernel's wall-clock stamps are mapped onto the steady clock.
  const int64_t batch_steady = clock_.steady_ns();
  const int64_t batch_wall = clock_.wall_ns();
  for (size_t i = 0; i < count && i < kBatch; ++i) {
    const platform::net::ReceiveSlot& slot = slots_[i];
    const size_t length = std::min(slot.length, slot.capacity);
    const int64_t now = clock_.steady_ns();
    const int64_t arrival = arrival_ns(slot, batch_steady, batch_wall, now);
    if (length == kControlDatagramSize && is_control_datagram(slot.data, length)) {
      if (box != 0 && slot.source_address != box) {
        foreign_rejects_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      ControlDatagram record;
      if (parse_control(slot.data, length, &record) == ControlParseStatus::Ok && record.is(ControlType::EchoReply)) {
        claims_.echo().take_reply(record.low(), arrival);
      }
      continue;
    }
    if (length < kAudioHeaderSize) continue;
    if (box != 0 && slot.source_address != box) {
      foreign_rejects_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // A box back after going quiet (a reboot, a cable) is claimed before it gets audio again, as a
    // box on a new address is.
    if (claims_.note_heard(now)) sender_.wake();
    if (is_audio_magic(read_magic(slot.data))) note_box_audio(slot.data);
    if (draining && read_magic(slot.data) != kNodeStatusMagic) {
      drained_datagrams_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    diag_.count_coverage(slot.time_source);
    if (diag_.flight_recorders_on()) {
      // The record shows the ring as this datagram finds it: the datagrams before it are in.
      push_packets();
      FlightRecord r;
      r.mono_ns = now;
      r.epoch = playout_.configure_generation();
      r.queued_frames = playout_.fill_frames();
      diag_.rx_flight.push(r);
    }
    handle_datagram(slot.data, length, now, arrival);
  }
  push_packets();
}

void StageboxReceiver::note_box_audio(const uint8_t* data) {
  // The caller saw a whole header; wire fields are little-endian, as the host.
  std::memcpy(&box_audio_.last_sequence, data + offsetof(AudioDatagramHeader, sequence), sizeof(uint32_t));
  std::memcpy(&box_audio_.last_first_channel, data + offsetof(AudioDatagramHeader, first_channel),
              sizeof(uint16_t));
  ++box_audio_.datagrams;
  box_audio_.taken = 1;
  // The only writer: the first try always succeeds.
  box_audio_mark_.try_store(box_audio_, 4);
}

void StageboxReceiver::push_packets() {
  if (packet_count_ == 0) return;
  // The box's samples go to applications: nothing that is not finite, nothing beyond +-4.0. The playout
  // guards them as it copies them into its blocks.
  GuardedSamples guarded;
  playout_.push_packets(packets_, packet_count_, &guarded);
  if (guarded.non_finite != 0) non_finite_input_samples_.fetch_add(guarded.non_finite, std::memory_order_relaxed);
  if (guarded.limited != 0) limited_input_samples_.fetch_add(guarded.limited, std::memory_order_relaxed);
  packet_count_ = 0;
}

void StageboxReceiver::handle_datagram(const uint8_t* data, size_t length, int64_t now, int64_t arrival) {
  if (data == nullptr || length < kAudioHeaderSize) return;
  const uint32_t magic = read_magic(data);
  if (magic == kNodeStatusMagic) {
    handle_status(data, length, now);
  } else if (is_audio_magic(magic)) {
    handle_audio(data, length, arrival);
  }
}

void StageboxReceiver::handle_status(const uint8_t* data, size_t length, int64_t now) {
  const StageboxStatus status = parse_stagebox_status(data, length);
  if (!status.valid()) return;
  ClaimState& claims = claims_.state();

  // The box may move its data port; the host follows and claims again while it wants the box.
  const uint16_t port = status.record.receive_port;
  if (port != 0 && port != turn_path_.port && link_.move_port(port)) {
    turn_path_.port = port;
    if (claims.claim_window_holds(now)) {
      claims_.ask_claim();
      sender_.wake();
    }
  }

  StageboxOwner owner;
  if (stagebox_owner_from_status(status, &owner)) {
    LocalClaimant self;
    self.address = turn_path_.local_address;
    self.bound_port = link_.bound_port();
    self.host_uid = claims_.host_uid();
    const OwnershipDecision decision = decide_ownership(owner, self, claims.claim_window_holds(now));
    if (decision.claim_refresh) {
      claims_.ask_claim();
      sender_.wake();
    }
    const OwnershipChange change = claims.store_ownership(decision.state, now);
    if (change.rate_to_send != 0) {
      claims_.hand_rate(change.rate_to_send);
      sender_.wake();
    }
    if (change.changed()) {
      claims_.notices().push(ReturnNotice{change.old_state, change.new_state, owner});
      link_.wake_notifier();
    }
  }

  if (status.group_valid(StatusGroup::V12)) playout_.tuning().set_box_playout_byte(status.record.playout_byte);

  const uint8_t mode = stagebox_latency_mode(status);
  if (box_latency_mode_.exchange(mode, std::memory_order_relaxed) != mode) {
    latency_mode_changed_.store(1, std::memory_order_release);
  }
  playout_.tuning().set_box_margin_pair(MarginPair::for_mode(mode == 2));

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

void StageboxReceiver::publish_geometry_rate(uint32_t rate) {
  StageboxGeometry g = geometry_.load();
  if (g.rate == rate) return;
  g.rate = rate;
  geometry_.store(g);
  geometry_generation_.fetch_add(1, std::memory_order_acq_rel);
}

void StageboxReceiver::handle_audio(const uint8_t* data, size_t length, int64_t arrival) {
  AudioDatagram audio;
  if (parse_audio_datagram(data, length, &audio) != AudioParseStatus::Ok) return;
  const bool claiming = claims_.state().claiming();
  if (claiming && resync_request_.exchange(0, std::memory_order_acq_rel) != 0) {
    push_packets();  // the datagrams before the resync go in before it
    playout_.rx_resync();
    last_arrival_ns_.store(0, std::memory_order_relaxed);
    max_gap_ns_.store(0, std::memory_order_relaxed);
  }
  // The record is decoded into the batch's next free place and kept there only if it goes to the
  // playout.
  if (packet_count_ == kBatch) push_packets();
  net::DecodedPacket& packet = packets_[packet_count_];
  net::decode_packet(audio, packet);

  if (claiming) {
    // Gaps between arrivals, not between dispatches: the thread takes the datagrams in bursts.
    const int64_t previous = last_arrival_ns_.exchange(arrival, std::memory_order_relaxed);
    if (previous != 0 && arrival > previous) {
      const uint64_t gap = uint64_t(arrival - previous);
      kel::atomic_max(max_gap_ns_, gap);
      diag_.rx_gap_hist.add(gap);
      record_pause(gap, packet);
    }
    newest_arrival_ns_ = std::max(newest_arrival_ns_, arrival);
    if (packet.first_channel == 0) {
      const int64_t duration = int64_t(frames_duration_ns(packet.frames, packet.sample_rate));
      packet_ns_ = duration <= kMaxPacketNs ? duration : 0;
      rate_tracker_.track_packet(packet.sequence, packet.sample_rate != 0 ? packet.sample_rate : turn_settings_.rate,
                                 packet.frames, arrival);
    }
  }
  if (packet.sample_rate != 0 && StageboxGeometry::rate_index(packet.sample_rate) >= 0) {
    publish_geometry_rate(packet.sample_rate);
  }
  // A box with more channels than a device carries plays its first ones: the slices within the cap
  // count as datagrams of a box with exactly the cap, the slices beyond it are left out.
  const uint32_t carried = turn_settings_.input_channels;
  if (carried == kMaxStageboxChannels && packet.total_channels > carried) {
    if (uint32_t(packet.first_channel) + packet.channels > carried) return;
    packet.total_channels = uint16_t(carried);
  }
  if (packet.total_channels != carried) {
    mismatch_channels_.store(packet.total_channels, std::memory_order_relaxed);
    mismatch_rejects_.fetch_add(1, std::memory_order_relaxed);
  } else if (claiming) {
    ++packet_count_;
  }
}

void StageboxReceiver::record_pause(uint64_t gap_ns, const net::DecodedPacket& packet) {
  if (gap_ns <= uint64_t(kPauseFloorNs)) return;
  uint64_t expected = frames_duration_ns(packet.frames, packet.sample_rate);
  expected += expected / 2;
  const uint64_t threshold = std::max<uint64_t>(expected, uint64_t(kPauseFloorNs));
  if (gap_ns > threshold) {
    diag_.rx_events.push(kEventRxPause, uint32_t(std::min<uint64_t>(gap_ns / 1000, 0xFFFFFFFFull)));
  }
}

}  // namespace kel::driver
