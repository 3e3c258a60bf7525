/*
 * Carries decoded datagrams from the receive thread through a receiver into a ring, from which the
 * IO thread's reader takes frames. configure and reset take lock_ and then hold the gate, so they
 * have both sides to themselves. push_packets and rx_resync only try the lock: datagrams that find
 * it busy are dropped and counted, while a resync is left in resync_pending_ for later. Reads pass
 * the gate alone.
 */
#include "driver/stagebox/stagebox_input_playout.h"

#include <mutex>

namespace kel::driver {

StageboxInputPlayout::StageboxInputPlayout(uint16_t channels, uint16_t packet_frames, uint16_t mtu)
    : receiver_(ring_), reader_(ring_, tuning_, counters_, events_, trace_) {
  configure(channels, packet_frames, mtu);
}

bool StageboxInputPlayout::configure(uint16_t channels, uint16_t packet_frames, uint16_t mtu) {
  if (channels == 0 || packet_frames == 0) return false;
  std::lock_guard<kel::platform::UnfairLock> hold(lock_);
  // The MTU is settled first because the slice width is derived from it; configure_locked skips
  // both steps.
  const uint16_t m = PlayoutReceiver::effective_mtu(mtu);
  configure_held(channels, packet_frames, m, PlayoutReceiver::slice_width(m, packet_frames, channels));
  return true;
}

bool StageboxInputPlayout::configure_locked(uint16_t channels, uint16_t packet_frames, uint16_t mtu, uint16_t slice) {
  configure_held(channels, packet_frames, mtu, slice);
  return true;
}

void StageboxInputPlayout::configure_held(uint16_t channels, uint16_t packet_frames, uint16_t mtu, uint16_t slice) {
  // Held until the end of the scope, so no read meets a new channel count with an old ring. The
  // caller holds lock_, which keeps packets out.
  ReadSideGate::Hold no_reads(gate_);
  receiver_.configure(channels, packet_frames, mtu, slice);
  resync_pending_.store(false, std::memory_order_relaxed);
  // Sized here, on the control side, for every IO size and margin the read side may reach.
  ring_.reserve(size_t(channels) * kRingFrames);
  ring_.reset(channels);
  PlayoutCounters::bump(counters_.configure_generation);
  reader_.on_configure();
}

void StageboxInputPlayout::reset() {
  std::lock_guard<kel::platform::UnfairLock> hold(lock_);
  ReadSideGate::Hold no_reads(gate_);
  receiver_.restart();
  resync_pending_.store(false, std::memory_order_relaxed);
  // The ring keeps its frame width, since the geometry does not change here.
  ring_.reset(ring_.frame_width());
  PlayoutCounters::bump(counters_.configure_generation);
  reader_.on_reset();
}

void StageboxInputPlayout::rx_resync() {
  if (!lock_.try_lock()) {
    // push_packets picks the flag up before its next datagram, unless a configure or reset clears
    // it first, having restarted the receiver anyway.
    resync_pending_.store(true, std::memory_order_release);
    return;
  }
  receiver_.restart();
  resync_pending_.store(false, std::memory_order_relaxed);
  lock_.unlock();
}

bool StageboxInputPlayout::push_packet(const net::DecodedPacket& packet) { return push_packets(&packet, 1) != 0; }

size_t StageboxInputPlayout::push_packets(const net::DecodedPacket* packets, size_t count, GuardedSamples* guarded) {
  if (count == 0) return 0;
  if (!lock_.try_lock()) {
    PlayoutCounters::bump(counters_.rx_busy_drops, count);
    return 0;
  }
  size_t wrote = 0;
  receiver_.guard_samples(guarded != nullptr);
  // Datagrams of one batch are held until it is done, so that a block all in the batch is written whole.
  const bool batch = count > 1;
  if (batch) receiver_.begin_batch();
  for (size_t i = 0; i < count; ++i) {
    // A resync asked for while the lock was held applies before the next datagram.
    if (resync_pending_.load(std::memory_order_relaxed) && resync_pending_.exchange(false, std::memory_order_acq_rel))
      receiver_.restart();
    if (receiver_.push(packets[i])) ++wrote;
  }
  // Ends before the totals are taken and the lock is released, so held datagrams are dealt with
  // under the same lock.
  if (batch) receiver_.end_batch();
  if (guarded != nullptr) {
    const GuardedSamples changed = receiver_.take_guarded();
    guarded->non_finite += changed.non_finite;
    guarded->limited += changed.limited;
  }
  lock_.unlock();
  return wrote;
}

bool StageboxInputPlayout::conceal_lost_before(uint32_t sequence, uint16_t channels, uint16_t frames) {
  return receiver_.conceal_lost_before(sequence, channels, frames);
}

size_t StageboxInputPlayout::read_frames(float* out, size_t frames, uint32_t channels) {
  if (out == nullptr || frames == 0 || channels == 0) return 0;
  if (!gate_.reader_enter()) {
    PlayoutCounters::bump(counters_.reads_during_reconfigure);
    return 0;
  }
  size_t got = 0;
  // Checked after entering the gate, which configure holds while it changes these values. Asking
  // for 18 channels while the ring holds 14 yields 0 frames, and the gate is still left below.
  if (channels == receiver_.channels() && channels == ring_.frame_width())
    got = reader_.read(out, frames, channels, receiver_.packet_frames());
  gate_.reader_leave();
  return got;
}

bool StageboxInputPlayout::update_level(uint32_t level, uint32_t frames, uint32_t setpoint) {
  return reader_.update_level(level, frames, setpoint);
}

}  // namespace kel::driver
