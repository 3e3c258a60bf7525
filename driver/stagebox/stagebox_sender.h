#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/concurrency/seqlock.h"
#include "common/wire/control_datagram.h"
#include "driver/stagebox/box_path.h"
#include "driver/stagebox/claim_keeper.h"
#include "driver/stagebox/i_transport_clock.h"
#include "driver/stagebox/output_gap_concealer.h"
#include "driver/stagebox/stagebox_output_gain.h"
#include "driver/stagebox/stagebox_transport_diagnostics.h"
#include "driver/stagebox/transmit_batch.h"
#include "driver/stagebox/transmit_clock_source.h"
#include "driver/stagebox/transmit_ring.h"
#include "driver/stagebox/transport_settings.h"
#include "driver/stagebox/udp_box_link.h"
#include "platform/worker_wake.h"

namespace kel::driver {

// What the sender has sent and given up so far, copied out together.
struct SenderCounters {
  uint64_t datagrams_sent = 0;
  uint64_t encode_errors = 0;
  uint64_t slice_drops = 0;
  uint64_t frame_drops = 0;
};

// The send side of a stagebox transport, owned by the transmit thread: the transmit ring, gap
// concealment, the datagram batch, pacing on the IO thread's writes, control records that wait for a
// retry, the send counters and the thread's wake. The IO thread only writes into the ring (write,
// fill_gap); the control side configures, flushes and reads counters. Each turn copies the settings
// and the box path once. Never allocates after the constructor.
class StageboxSender {
 public:
  static constexpr uint32_t kDefaultOutputs = 14;
  static constexpr uint32_t kDefaultPacketFrames = 32;
  static constexpr size_t kBlockSamples = 8192;
  static constexpr uint32_t kSendAttempts = 3;
  static constexpr int64_t kIdleWaitNs = 20'000'000;
  static constexpr int64_t kGatedWaitNs = 5'000'000;
  static constexpr int64_t kResetWaitNs = 1'000'000;
  // Writes further apart than this teach the sender no IO period (the IO stopped or stalled).
  static constexpr uint64_t kLongestIoPeriodNs = 100'000'000;
  static constexpr int64_t kPauseFloorNs = 1'000'000;
  static constexpr uint32_t kQuiesceTimeoutMs = 200;  // how long a reset waits for the sender to let go
  // The destination and route whose source address the system refused, and since when: their
  // batches go as routed until kSourceRetryNs have passed.
  static constexpr int64_t kSourceRetryNs = 1'000'000'000;

  // What the transmit loop does after a turn.
  enum class Wait : uint8_t { kNone, kReset, kGated, kIdle };

  StageboxSender(const ITransportClock& clock, const kel::Seqlock<TransportSettings>& settings, UdpBoxLink& link,
                 ClaimKeeper& claims, StageboxTransportDiagnostics& diagnostics, const std::atomic<uint8_t>& running);
  StageboxSender(const StageboxSender&) = delete;
  StageboxSender& operator=(const StageboxSender&) = delete;

  // ---- IO thread ----
  // Applies the output gain to src in place and queues it; the number of frames accepted.
  size_t write(float* src, size_t frames, uint32_t channels);
  // Conceals frames skipped by the IO thread with the last block written, mirrored.
  void fill_gap(uint32_t frames, uint32_t channels);

  // ---- Transmit thread ----
  // The thread's loop, until running is cleared.
  void run();
  // One turn: retries, the receive path's requests, the claim schedule, the echo, then the ring's
  // whole packets; returns how long the loop waits next.
  Wait turn();
  // What the loop takes before each turn: a wake asked for after it ends wait() at once.
  uint64_t ticket() const { return wake_.ticket(); }
  // The loop's wait after a turn that returned wait, ended early by work published after ticket.
  void wait(Wait wait, uint64_t ticket);

  // ---- Control side ----
  // Frames per audio packet; 0 means 32. Also the IO thread, when it learns its size.
  void set_packet_frames(uint32_t frames);
  uint32_t packet_frames() const { return uint32_t(shape_.load(std::memory_order_relaxed) >> 32); }
  // The host's IO size, for the pause detector and the transmit target.
  void set_host_buffer_frames(uint32_t frames);
  uint32_t host_buffer_frames() const { return uint32_t(shape_.load(std::memory_order_relaxed)); }
  // Frames a written sample waits at most in the ring before its packet leaves.
  uint32_t target_frames() const;
  void set_output_gain(StageboxOutputGain* gain) { output_gain_.store(gain, std::memory_order_release); }
  // Installs the transmit clock source and wakes the transmit thread.
  void set_transmit_clock(const TransmitClockSource& source);
  TransmitClockSource clock_source() const { return clock_source_.load(); }
  // Returns when every whole packet written so far has been sent and counted; false when
  // timeout_ns passed first or the transport stopped.
  bool flush(uint64_t timeout_ns);
  // Empties the ring for outputs channels, or leaves the reset to the IO thread's next write when
  // the transmit thread does not let go in time.
  void reset_ring(uint32_t outputs);
  // The same for the current channel count.
  void reset_ring() { reset_ring(ring_.channels()); }
  // A new channel count empties the ring when the transmit thread lets go in time.
  void set_output_channels(uint32_t outputs);
  // At start, with the thread stopped: forgets the control records waiting for a retry.
  void on_start();
  // Forgets the last packet's time and the longest interval between packets.
  void forget_intervals();
  // Wakes the transmit thread.
  void wake() { wake_.wake(); }

  // ---- Any thread ----
  SenderCounters counters() const;
  const TransmitRing& ring() const { return ring_; }
  TransmitRing& ring() { return ring_; }
  uint64_t take_max_interval_ns() { return max_interval_ns_.exchange(0); }
  uint64_t take_max_packet_ns() { return max_packet_ns_.exchange(0); }
  // Wakes of the transmit thread that found it asleep (each one system call).
  uint64_t wake_posts() const { return wake_.posts(); }
  // True while the transmit loop sleeps (or is about to) in wait().
  bool asleep() const { return wake_.sleeping(); }

 private:
  struct PendingControl {
    uint8_t kind = 0;  // 0 free, 1 record to the data port, 2 DirectHost announcement
    uint8_t attempts = 0;
    uint8_t bytes[kControlDatagramSize] = {};
  };

  // IO thread, when its write has queued a packet's worth: learns the IO period and wakes the
  // transmit thread unless its nap ends soon enough to take the packet.
  void signal_write(uint32_t packet_frames);
  // IO thread, before a gap is filled: hands the concealer the last block written, from the ring.
  void recall_last_block();

  size_t drain(const TransmitClockSource& clock, int64_t now);
  // Builds one packet's datagrams into the batch (sending the batch first when the packet goes
  // elsewhere or may not fit).
  void queue_packet(const TransmitClockSource& clock, uint32_t channels, uint32_t frames);
  // Sends the batch and counts what it came to; nothing for an empty batch.
  void send_batch();
  // Each datagram through send_datagram (the test hook sees every one); returns the failed calls.
  uint32_t send_batch_one_by_one();
  // The whole batch in as few system calls as the system allows; returns the failed attempts.
  uint32_t send_batch_together();
  void record_pause(uint64_t interval_ns);

  // Control records on this thread, along the turn's path.
  void send_control(const ControlDatagram& record);
  // Announce and claim to the turn's destination, noted as claimed (and as an immediate claim when
  // immediate).
  void send_claim(int64_t now, bool immediate);
  void send_announce();
  void queue_pending(uint8_t kind, const uint8_t* bytes);
  void retry_pending_controls();

  const ITransportClock& clock_;
  const kel::Seqlock<TransportSettings>& settings_;
  UdpBoxLink& link_;
  ClaimKeeper& claims_;
  StageboxTransportDiagnostics& diag_;
  const std::atomic<uint8_t>& running_;

  platform::WorkerWake wake_;
  // Packet frames (high half) and the host's IO size (low half), as one value.
  std::atomic<uint64_t> shape_{uint64_t{kDefaultPacketFrames} << 32};
  std::atomic<StageboxOutputGain*> output_gain_{nullptr};
  std::mutex clock_lock_;  // serialises writers of clock_source_
  kel::Seqlock<TransmitClockSource> clock_source_;

  TransmitRing ring_;
  OutputGapConcealer concealer_;
  // IO thread only: the settings as its last write read them; the last block written whole stays
  // in the ring's memory, ending at last_block_end_, until a gap needs it (0 frames: the concealer
  // already holds it); the last write's monotonic time and the smoothed time between writes.
  // Each thread's own fields start a cache line of their own, so neither thread's stores evict
  // the other's.
  alignas(64) TransportSettings io_settings_{};
  uint32_t last_block_end_ = 0;
  uint32_t last_block_frames_ = 0;
  uint32_t last_block_channels_ = 0;
  uint64_t io_last_write_ns_ = 0;
  uint64_t io_period_ns_ = 0;
  // When the next write is expected (0: unknown); written by the IO thread.
  std::atomic<uint64_t> next_write_ns_{0};

  // Transmit thread only: the turn's settings, path and socket; its last wait was a nap that the
  // turn after it found nothing for; the packet sequence.
  alignas(64) TransportSettings turn_settings_{};
  BoxPath turn_path_{};
  int turn_fd_ = -1;
  bool napped_ = false;
  uint32_t sequence_ = 0;

  // Requests to send what is written (control side) and the last one a drained turn answered
  // (transmit thread), with the wake of the control thread that waits for the answer.
  std::atomic<uint64_t> flush_requests_{0};
  std::atomic<uint64_t> flush_answered_{0};
  std::mutex flush_lock_;  // one control thread waits at a time
  platform::WorkerWake flush_wake_;

  std::atomic<uint64_t> datagrams_sent_{0};
  std::atomic<uint64_t> encode_errors_{0};
  std::atomic<uint64_t> slice_drops_{0};
  std::atomic<uint64_t> frame_drops_{0};
  std::atomic<int64_t> last_packet_ns_{0};
  std::atomic<uint64_t> max_interval_ns_{0};
  std::atomic<uint64_t> max_packet_ns_{0};

  std::unique_ptr<float[]> staging_;
  std::unique_ptr<float[]> packet_;
  // The datagrams that leave together, and when building them began (the turn's clock reading or
  // the end of the batch before).
  TransmitBatch batch_;
  int64_t batch_start_ns_ = 0;
  TransmitBatch::Target plain_target_{};
  int64_t plain_since_ns_ = 0;
  PendingControl pending_[8];
};

}  // namespace kel::driver
