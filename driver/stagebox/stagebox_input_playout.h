#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/audio/event_ring.h"
#include "driver/stagebox/decoded_packet.h"
#include "driver/stagebox/playout_counters.h"
#include "driver/stagebox/playout_reader.h"
#include "driver/stagebox/playout_receiver.h"
#include "driver/stagebox/playout_ring.h"
#include "driver/stagebox/playout_tuning.h"
#include "driver/stagebox/read_side_gate.h"
#include "driver/stagebox/start_trace.h"
#include "driver/stagebox/start_trace_record.h"
#include "platform/unfair_lock.h"

namespace kel::driver {

// Turns the box's received audio into frames for the audio server's read path. The receive side
// (push_packets, rx_resync; the transport's receive thread) reassembles blocks, conceals losses and
// writes frames into a ring; the read side (read_frames; the IO thread, lock-free) holds the ring
// level near a setpoint that follows the host's IO size and publishes the servo values the transport's
// clock correction uses. configure and reset run on control paths under the receive lock. The receive
// thread never waits for that lock (a packet that finds it held is dropped and counted) and the IO
// thread never takes it (a read that meets a configure or reset in progress yields 0 frames). All
// buffers are allocated by the constructor; nothing allocates afterwards except take_start_trace.
class StageboxInputPlayout {
 public:
  static constexpr uint16_t kDefaultChannels = 18;
  static constexpr uint16_t kDefaultPacketFrames = 64;
  static constexpr uint16_t kDefaultMtu = 1500;
  // Frames per channel the ring holds: the largest setpoint (an IO quantum of up to 4096 frames plus
  // a margin of up to six quanta) and three more quanta, room for the trim thresholds above it.
  static constexpr uint32_t kMaxIoFrames = 4096;
  static constexpr uint32_t kRingFrames = kMaxIoFrames * (1 + 6 + 3);

  // Builds the playout and configures it with the given geometry.
  StageboxInputPlayout(uint16_t channels = kDefaultChannels, uint16_t packet_frames = kDefaultPacketFrames,
                       uint16_t mtu = kDefaultMtu);
  StageboxInputPlayout(const StageboxInputPlayout&) = delete;
  StageboxInputPlayout& operator=(const StageboxInputPlayout&) = delete;

  // Adopts a geometry, empties the ring (grown to kRingFrames frames of channels samples when smaller;
  // control side only) and restarts both sides; false (nothing changes) when channels or
  // packet_frames is 0.
  bool configure(uint16_t channels, uint16_t packet_frames, uint16_t mtu);
  // The same with an explicit slice width and the MTU taken as given, for a caller that holds
  // receive_lock(); always true.
  bool configure_locked(uint16_t channels, uint16_t packet_frames, uint16_t mtu, uint16_t slice);
  // Empties the ring and restarts both sides (transport start, stop and rate change).
  void reset();
  // Restarts the receive side only (after a pause of the stream); done at the next packet when the
  // receive lock is busy.
  void rx_resync();

  // Receive thread: hands one decoded datagram in; true when a block (or concealment of lost blocks
  // before it) was written to the ring. false for refused packets and when the receive lock is busy.
  bool push_packet(const net::DecodedPacket& packet);
  // Receive thread: hands count decoded datagrams in, in order, under one take of the receive lock;
  // returns how many of them wrote to the ring (as push_packet would report each). When the receive
  // lock is busy none is taken and every one of them counts as a busy drop. The datagrams' samples stay
  // readable and unchanged until it returns. With guarded given, every sample that goes into a block is
  // made safe as guard_network_samples makes it, in the pass that copies it (the datagrams stay
  // untouched), and what that changed is added to *guarded.
  size_t push_packets(const net::DecodedPacket* packets, size_t count, GuardedSamples* guarded = nullptr);
  // Caller holds receive_lock(): conceals 1 to 15 blocks lost before sequence; true when any was written.
  bool conceal_lost_before(uint32_t sequence, uint16_t channels, uint16_t frames);
  // The receive lock (BasicLockable), for callers of configure_locked and conceal_lost_before.
  kel::platform::UnfairLock& receive_lock() { return lock_; }

  // IO thread: serves one IO cycle of frames frames of channels interleaved samples into out; returns
  // the frames written (0 for a wrong channel count or while a configure or reset is under way).
  size_t read_frames(float* out, size_t frames, uint32_t channels);
  // IO thread: one level-servo step; returns whether the published level is valid.
  bool update_level(uint32_t level, uint32_t frames, uint32_t setpoint);
  // IO thread: grows the margin by one step (see PlayoutReader).
  void grow_margin() { reader_.grow_margin(); }

  // Control side: hands over a completed start trace once (allocates); false when none is complete.
  bool take_start_trace(std::vector<StartTraceRecord>& out) { return trace_.take(out); }

  // The transport's inputs: the IO cycle size before a read, a start request at IO start, and the
  // frames of input the host skipped (IO thread; pushes a host_skip event).
  void note_io_cycle_frames(uint32_t frames) { reader_.note_io_cycle_frames(frames); }
  void arm_start_trace() { reader_.request_start(); }
  void note_input_gap(uint32_t frames) { reader_.note_input_gap(frames); }

  // Tuning inputs (sample rate, margins, growth, servo gains, margin pairs, the box's playout byte).
  PlayoutTuning& tuning() { return tuning_; }
  const PlayoutTuning& tuning() const { return tuning_; }

  uint16_t channels() const { return receiver_.channels(); }
  uint16_t packet_frames() const { return receiver_.packet_frames(); }
  uint16_t mtu() const { return receiver_.mtu(); }
  uint16_t slice_channels() const { return receiver_.slice_channels(); }
  // Frames queued in the ring (0 with no channels).
  uint32_t fill_frames() const { return channels() ? ring_.level_samples() / channels() : 0; }
  uint64_t configure_generation() const { return PlayoutCounters::get(counters_.configure_generation); }
  const PlayoutCounters& counters() const { return counters_; }
  // The "io" event ring (producer: the IO thread; consumer: the transport's dump).
  EventRing& io_events() { return events_; }

  // Published servo values, readable from any thread.
  double ring_level() const { return reader_.servo().ring_level(); }
  uint32_t ring_setpoint() const { return reader_.servo().ring_setpoint(); }
  double ring_integral_ppb() const { return reader_.servo().ring_integral_ppb(); }
  bool ring_level_valid() const { return reader_.servo().ring_level_valid(); }
  double held_level() const { return reader_.servo().held_level(); }

  // Read-side and receive-side state, for tests and dumps taken while the sides are idle.
  const PlayoutReader& reader() const { return reader_; }
  const PlayoutReceiver& receiver() const { return receiver_; }
  const PlayoutRing& ring() const { return ring_; }
  const StartTrace& start_trace() const { return trace_; }

 private:
  void configure_held(uint16_t channels, uint16_t packet_frames, uint16_t mtu, uint16_t slice);

  kel::platform::UnfairLock lock_;
  ReadSideGate gate_;
  PlayoutRing ring_;
  PlayoutTuning tuning_;
  PlayoutCounters counters_;
  EventRing events_;
  StartTrace trace_;
  PlayoutReceiver receiver_;
  PlayoutReader reader_;
  std::atomic<bool> resync_pending_{false};
};

}  // namespace kel::driver
