#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/concurrency/seqlock.h"
#include "common/wire/stagebox_geometry.h"
#include "driver/stagebox/box_audio_mark.h"
#include "driver/stagebox/box_path.h"
#include "driver/stagebox/claim_keeper.h"
#include "driver/stagebox/decoded_packet.h"
#include "driver/stagebox/i_stagebox_socket_layer.h"
#include "driver/stagebox/i_transport_clock.h"
#include "driver/stagebox/io_read_phase.h"
#include "driver/stagebox/stagebox_input_playout.h"
#include "driver/stagebox/stagebox_rate_tracker.h"
#include "driver/stagebox/stagebox_sender.h"
#include "driver/stagebox/stagebox_transport_diagnostics.h"
#include "driver/stagebox/transport_settings.h"
#include "driver/stagebox/udp_box_link.h"
#include "platform/net/batch_receive.h"
#include "platform/worker_wake.h"

namespace kel::driver {

// The receive side of a stagebox transport, owned by the receive thread: the receive slots and
// buffers, the drain schedule, the dispatch of status, echo replies and audio, the box's geometry
// and latency mode, rate tracking and the reject counters. Audio goes into the input playout, which
// the IO thread reads. Each turn copies the settings and the box path once. Never allocates after
// the constructor.
class StageboxReceiver {
 public:
  static constexpr size_t kBatch = 16;
  static constexpr size_t kBufferBytes = 9000;
  static constexpr uint32_t kDrainBatches = 1024;
  static constexpr int64_t kIdleWaitNs = 20'000'000;
  // While audio streams, the receive thread sleeps between drains until this many of the box's
  // packets have come in behind the newest one it took, plus kDrainSlackNs for the tail of a burst:
  // each datagram waits at most one packet (1.33 ms at 64 frames, 48 kHz) plus the slack.
  static constexpr uint32_t kPacketsPerDrain = 2;
  static constexpr int64_t kDrainSlackNs = 150'000;
  static constexpr int64_t kMaxPacketNs = 2'000'000;  // longer packets are taken as they come
  static constexpr uint32_t kDrainMaxBatches = 16;     // one drain takes at most 256 datagrams
  // When the IO thread's cycles are longer than a drain's span, the drain comes once per cycle this
  // long before the expected read (at most half of a packet plus the slack): everything that came
  // in before it is in the ring when the IO thread reads.
  static constexpr int64_t kReadLeadNs = 500'000;
  static constexpr int64_t kPauseFloorNs = 1'000'000;
  static constexpr int64_t kMaxStampAgeNs = 1'000'000'000;  // older kernel stamps are not believed

  // When the receive thread takes the queued datagrams next while audio streams, after a drain at
  // now_ns whose newest datagram came in at newest_arrival_ns, with packets of packet_ns.
  static int64_t next_drain_ns(int64_t now_ns, int64_t newest_arrival_ns, int64_t packet_ns,
                               const IoReadPhase& reads);

  StageboxReceiver(IStageboxSocketLayer& sockets, const ITransportClock& clock,
                   const kel::Seqlock<TransportSettings>& settings, UdpBoxLink& link, ClaimKeeper& claims,
                   StageboxSender& sender, StageboxInputPlayout& playout, StageboxTransportDiagnostics& diagnostics,
                   const std::atomic<uint8_t>& running);
  StageboxReceiver(const StageboxReceiver&) = delete;
  StageboxReceiver& operator=(const StageboxReceiver&) = delete;

  // ---- Receive thread ----
  // The thread's loop, until running is cleared.
  void run();
  // One turn (the idle wait, and the sleep until the next drain while audio streams, only when
  // may_wait); returns the datagrams read.
  size_t turn(bool may_wait);

  // ---- IO thread ----
  // A read of the input playout at now (steady ns); the reads pace the drains while audio streams.
  void note_read(int64_t now_ns) { read_phase_.note_read(now_ns); }

  // ---- Control side ----
  // A claim began: the stale audio queued before it is drained and the playout resynchronised.
  void on_claim();
  // Wakes the receive thread.
  void wake() { wake_.wake(); }
  // Forgets the longest gap between datagrams and the last arrival.
  void forget_gaps();

  // ---- Any thread ----
  // A copy of the box's geometry and its change counter.
  StageboxGeometry geometry() const { return geometry_.load(); }
  uint64_t geometry_generation() const { return geometry_generation_.load(std::memory_order_acquire); }
  // The box's latency mode from its status: 2 low, 1 reserve, 0 unknown.
  uint8_t box_latency_mode() const { return box_latency_mode_.load(std::memory_order_relaxed); }
  // True once after the box's latency mode changed.
  bool take_latency_mode_changed() { return latency_mode_changed_.exchange(0) != 0; }
  StageboxRateTracker& rate_tracker() { return rate_tracker_; }
  const StageboxRateTracker& rate_tracker() const { return rate_tracker_; }
  uint64_t take_max_gap_ns() { return max_gap_ns_.exchange(0); }
  uint64_t drained_datagrams() const { return drained_datagrams_.load(std::memory_order_relaxed); }
  // The audio datagrams taken from the box so far (stale ones drained at a claim included) and the
  // box sequence of the last, as one value.
  BoxAudioMark box_audio_mark() const { return box_audio_mark_.load(); }
  uint64_t foreign_rejects() const { return foreign_rejects_.load(std::memory_order_relaxed); }
  uint64_t mismatch_rejects() const { return mismatch_rejects_.load(std::memory_order_relaxed); }
  // The channel count of the last audio refused for not matching the input channels; 0 before any.
  uint32_t mismatch_channels() const { return mismatch_channels_.load(std::memory_order_relaxed); }
  // Received samples set to 0 because they were not finite, and set to +-4.0 because they lay beyond.
  uint64_t non_finite_input_samples() const { return non_finite_input_samples_.load(std::memory_order_relaxed); }
  uint64_t limited_input_samples() const { return limited_input_samples_.load(std::memory_order_relaxed); }

 private:
  void dispatch(size_t count, bool draining);
  // The steady time a datagram arrived: its kernel receive stamp mapped through the clocks read for
  // the batch, or the dispatch time when it has none (or an implausible one).
  int64_t arrival_ns(const platform::net::ReceiveSlot& slot, int64_t batch_steady_ns, int64_t batch_wall_ns,
                     int64_t dispatch_ns) const;
  void handle_datagram(const uint8_t* data, size_t length, int64_t now, int64_t arrival);
  void handle_status(const uint8_t* data, size_t length, int64_t now);
  void handle_audio(const uint8_t* data, size_t length, int64_t arrival);
  // Counts an audio datagram from the box and publishes where its stream stood.
  void note_box_audio(const uint8_t* data);
  // Hands the audio datagrams the batch has collected so far to the input playout in one push, which
  // guards their samples on the way into its blocks and counts what it changed.
  void push_packets();
  void record_pause(uint64_t gap_ns, const net::DecodedPacket& packet);
  void publish_geometry_rate(uint32_t rate);

  IStageboxSocketLayer& sockets_;
  const ITransportClock& clock_;
  const kel::Seqlock<TransportSettings>& settings_;
  UdpBoxLink& link_;
  ClaimKeeper& claims_;
  StageboxSender& sender_;
  StageboxInputPlayout& playout_;
  StageboxTransportDiagnostics& diag_;
  const std::atomic<uint8_t>& running_;

  platform::WorkerWake wake_;
  // Set by the control side when a claim begins, taken by this thread.
  std::atomic<uint8_t> resync_request_{0};
  std::atomic<uint8_t> drain_request_{0};

  // Receive thread only: the turn's settings and path.
  TransportSettings turn_settings_{};
  BoxPath turn_path_{};

  std::unique_ptr<uint8_t[]> buffers_;
  platform::net::ReceiveSlot slots_[kBatch];
  // The batch's audio datagrams bound for the input playout, pointing into slots_ until pushed.
  net::DecodedPacket packets_[kBatch];
  size_t packet_count_ = 0;
  bool batch_full_ = false;
  // Receive thread only: when the next drain is due (0 = wait for the next datagram), the newest
  // arrival it took and the box's packet duration.
  int64_t next_drain_ns_ = 0;
  int64_t newest_arrival_ns_ = 0;
  int64_t packet_ns_ = 0;
  // The IO thread's reads, which pace the drains while audio streams.
  IoReadPhase read_phase_;

  // Written only by this thread.
  kel::Seqlock<StageboxGeometry> geometry_;
  std::atomic<uint64_t> geometry_generation_{0};
  std::atomic<uint8_t> box_latency_mode_{0};
  std::atomic<uint8_t> latency_mode_changed_{0};
  std::atomic<uint64_t> drained_datagrams_{0};
  kel::Seqlock<BoxAudioMark> box_audio_mark_;
  BoxAudioMark box_audio_{};  // this thread's running copy
  std::atomic<uint64_t> foreign_rejects_{0};
  std::atomic<uint64_t> mismatch_rejects_{0};
  std::atomic<uint32_t> mismatch_channels_{0};
  std::atomic<uint64_t> non_finite_input_samples_{0};
  std::atomic<uint64_t> limited_input_samples_{0};
  std::atomic<int64_t> last_arrival_ns_{0};
  std::atomic<uint64_t> max_gap_ns_{0};
  StageboxRateTracker rate_tracker_;
};

}  // namespace kel::driver
