#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrency/seqlock.h"
#include "common/config/driver_config.h"
#include "common/discovery/beacon_datagram.h"
#include "common/discovery/discovery_beacon.h"
#include "common/telemetry/telemetry_snapshot.h"
#include "common/wire/control_datagram.h"
#include "common/wire/stagebox_status.h"
#include "driver/stagebox/bind_retry_schedule.h"
#include "driver/stagebox/box_audio_mark.h"
#include "driver/stagebox/choose_source_route.h"
#include "driver/stagebox/claim_state.h"
#include "driver/stagebox/echo_ring.h"
#include "driver/stagebox/i_stagebox_box_link.h"
#include "driver/stagebox/i_stagebox_socket_layer.h"
#include "driver/stagebox/i_stagebox_transport.h"
#include "driver/stagebox/i_stagebox_transport_diagnostics.h"
#include "driver/stagebox/i_transport_clock.h"
#include "driver/stagebox/io_read_phase.h"
#include "driver/stagebox/output_gap_concealer.h"
#include "driver/stagebox/return_notice_queue.h"
#include "driver/stagebox/stagebox_input_playout.h"
#include "driver/stagebox/stagebox_owner.h"
#include "driver/stagebox/stagebox_rate_tracker.h"
#include "driver/stagebox/stagebox_transport_diagnostics.h"
#include "driver/stagebox/transmit_batch.h"
#include "driver/stagebox/transmit_ring.h"
#include "driver/stagebox/udp_send_seam.h"
#include "platform/worker_wake.h"

namespace kel::driver {

// Outcome of one non-blocking start attempt.
enum class StartAttempt : uint8_t {
  kStarted,     // running
  kRetryLater,  // the local port is busy; call again (the schedule says when an attempt is due)
  kFailed,      // failed for good; last_error() says why
};

// What a transport works with; every empty member takes the system's own.
struct StageboxTransportCollaborators {
  std::shared_ptr<IStageboxSocketLayer> sockets;  // null: the system's UDP sockets
  std::shared_ptr<const ITransportClock> clock;   // null: the monotonic clock
  BeaconCollaborators beacon;                     // for the DirectHost beacon
  bool manual = false;  // no threads: the owner drives tx_turn(), rx_turn() and deliver_return_notices()
};

// Where the transmit thread takes its audio timestamps from. Mode 1 waits for clock_ready, mode 2
// stamps media_time without waiting, any other mode sends no timestamp.
struct TransmitClockSource {
  uint8_t timestamp_mode = 0;
  uint64_t (*media_time)(void* context) = nullptr;  // ns; null = none
  bool (*clock_ready)(void* context) = nullptr;     // null = never ready
  void* context = nullptr;
};

// The box addressing as configured and learned, copied out in one piece.
struct BoxAddressing {
  std::string box_address;
  uint16_t box_port = 0;
  bool auto_address = false;
  std::string node;
  std::string interface_name;
};

using InterfaceBoundFn = std::function<void(uint32_t interface_index)>;
using ReturnChangedFn = std::function<void(ReturnState state, const std::string& owner_text)>;

// The UDP link of one stagebox device to its box: one data socket for audio, status and control in
// both directions, a real-time transmit thread (output ring -> KEL2 datagrams, claims, releases,
// echo requests), a real-time receive thread (status, echo replies, audio -> input playout, rate
// tracking), a notifier thread that turns return-state changes into texts and the device callback,
// and the DirectHost beacon. The real-time threads and the IO-thread calls never allocate, log,
// sleep or take a lock the control side holds; everything they share with the control side is an
// atomic or published whole. All buffers are allocated by the constructor.
class alignas(64) UdpStageboxTransport final : public IStageboxTransport,
                                                public IStageboxTransportDiagnostics,
                                                public IStageboxBoxLink {
 public:
  static constexpr const char* kDefaultBoxAddress = "192.168.10.50";
  static constexpr uint16_t kDefaultBoxPort = 6138;
  static constexpr uint16_t kDefaultBeaconPort = kBeaconPort;
  static constexpr uint8_t kDirectHostKind = 5;
  static constexpr uint32_t kDefaultRate = 48000;
  static constexpr uint32_t kDefaultInputs = 18;
  static constexpr uint32_t kDefaultOutputs = 14;
  static constexpr uint32_t kDefaultPacketFrames = 32;
  static constexpr uint16_t kDefaultMtu = 1500;
  static constexpr size_t kBlockSamples = 8192;
  static constexpr size_t kRxBatch = 16;
  static constexpr size_t kRxBufferBytes = 9000;
  static constexpr uint32_t kDrainBatches = 1024;
  static constexpr uint32_t kSendAttempts = 3;
  static constexpr uint32_t kControlRetryPauseUs = 50;
  static constexpr int64_t kTxIdleWaitNs = 20'000'000;
  static constexpr int64_t kTxGatedWaitNs = 5'000'000;
  static constexpr int64_t kTxResetWaitNs = 1'000'000;
  // Writes further apart than this teach the transmit thread no IO period (the IO stopped or stalled).
  static constexpr uint64_t kTxLongestIoPeriodNs = 100'000'000;
  static constexpr int64_t kRxIdleWaitNs = 20'000'000;
  // The notifier is woken for every notice and at stop; the time-out only bounds its sleep.
  static constexpr int64_t kNotifyIdleWaitNs = 1'000'000'000;
  // While audio streams, the receive thread sleeps between drains until this many of the box's
  // packets have come in behind the newest one it took, plus kRxDrainSlackNs for the tail of a burst:
  // each datagram waits at most one packet (1.33 ms at 64 frames, 48 kHz) plus the slack.
  static constexpr uint32_t kRxPacketsPerDrain = 2;
  static constexpr int64_t kRxDrainSlackNs = 150'000;
  static constexpr int64_t kRxMaxPacketNs = 2'000'000;  // longer packets are taken as they come
  static constexpr uint32_t kRxDrainMaxBatches = 16;     // one drain takes at most 256 datagrams
  // When the IO thread's cycles are longer than a drain's span, the drain comes once per cycle this
  // long before the expected read (at most half of a packet plus the slack): everything that came
  // in before it is in the ring when the IO thread reads.
  static constexpr int64_t kRxReadLeadNs = 500'000;
  static constexpr int64_t kPauseFloorNs = 1'000'000;
  static constexpr int64_t kMaxStampAgeNs = 1'000'000'000;  // older kernel stamps are not believed
  // A box that sent nothing for this long (it sends its status at least twice a second) is gone:
  // while it is claimed, its audio waits until it is heard again and claimed first.
  static constexpr int64_t kBoxQuietNs = 1'000'000'000;
  static constexpr uint64_t kThreadPeriodNs = 1'333'000;
  static constexpr uint64_t kThreadComputationNs = 900'000;

  // When the receive thread takes the queued datagrams next while audio streams, after a drain at
  // now_ns whose newest datagram came in at newest_arrival_ns, with packets of packet_ns.
  static int64_t next_drain_ns(int64_t now_ns, int64_t newest_arrival_ns, int64_t packet_ns,
                               const IoReadPhase& reads);

  // A stopped transport for the box at box_address:box_port (an empty address takes the
  // configuration file's), sending from local_port.
  UdpStageboxTransport(std::string box_address, uint16_t box_port, uint16_t local_port,
                       StageboxTransportCollaborators collaborators = {});
  // Stops the transport and ends its notifier thread.
  ~UdpStageboxTransport() override;
  UdpStageboxTransport(const UdpStageboxTransport&) = delete;
  UdpStageboxTransport& operator=(const UdpStageboxTransport&) = delete;

  // IStageboxTransport.
  // Blocks while the local port is busy (up to 12 attempts over about 4.25 s); see try_start().
  bool start(uint32_t rate, uint32_t buffer_frames) override;
  void stop() override;
  bool is_running() const override { return running_.load(std::memory_order_acquire) != 0; }
  std::string last_error() const override;
  bool request_sample_rate(uint32_t rate) override;
  void set_sample_rate(uint32_t rate) override;
  void set_packet_frames(uint32_t frames) override;
  uint32_t packet_frames() const override { return packet_frames_.load(std::memory_order_relaxed); }
  uint32_t transmit_target_frames() const override;
  void set_host_buffer_frames(uint32_t frames) override { host_buffer_frames_.store(frames, std::memory_order_relaxed); }
  void set_output_gain(StageboxOutputGain* gain) override { output_gain_.store(gain, std::memory_order_release); }
  void set_claim(bool on) override;
  // The transmit loop's turns answer (a manual transport's owner drives them).
  bool send_written_output(uint64_t timeout_ns) override;
  void arm_start_trace() override { playout_.arm_start_trace(); }
  size_t read_frames(float* dst, size_t frames, uint32_t channels) override;
  size_t write_frames(float* src, size_t frames, uint32_t channels) override;
  void note_input_gap(uint32_t frames) override { playout_.note_input_gap(frames); }
  void fill_output_gap(uint32_t frames, uint32_t channels) override;
  void note_io_cycle_frames(uint32_t frames) override { playout_.note_io_cycle_frames(frames); }
  double clock_correction_ppb() const override;
  bool clock_correction_valid() const override;
  StageboxGeometry geometry() const override { return geometry_.load(); }
  uint64_t geometry_generation() const override { return geometry_generation_.load(std::memory_order_acquire); }
  void apply_geometry(const StageboxGeometry& geometry) override;
  ReturnState return_state() const override { return claims_.return_state(); }

  // IStageboxTransportDiagnostics.
  PlayoutStats playout_stats() const override;
  PlayoutMargin playout_margin(uint32_t host_frames) const override;
  uint16_t latency_mode() const override;
  bool take_latency_mode_changed() override { return latency_mode_changed_.exchange(0) != 0; }
  double rate_estimate_ppb() const override { return rate_tracker_.gated_ppb(); }
  bool rate_estimate_usable() const override { return rate_tracker_.raw_usable(); }
  double rate_estimate_raw_ppb() const override { return rate_tracker_.raw_ppb(); }
  uint64_t rate_points() const override { return rate_tracker_.points(); }
  bool domain_rate_usable() const override { return rate_tracker_.domain_usable(); }
  double domain_rate_ppb() const override { return rate_tracker_.domain_ppb(); }
  uint64_t take_max_rx_gap_ns() override { return max_rx_gap_ns_.exchange(0); }
  uint64_t take_max_tx_interval_ns() override { return max_tx_interval_ns_.exchange(0); }
  uint64_t take_max_tx_packet_ns() override { return max_tx_packet_ns_.exchange(0); }
  bool take_rx_gap_histogram(LatencyHistogram& out) override { return diag_.take_rx_gap_histogram(out); }
  bool take_tx_packet_histogram(LatencyHistogram& out, uint64_t* rx_batches, uint64_t* rx_datagrams) override {
    return diag_.take_tx_packet_histogram(out, rx_batches, rx_datagrams);
  }
  bool take_tx_send_histogram(LatencyHistogram& out, uint64_t* failed_sends) override {
    return diag_.take_tx_send_histogram(out, failed_sends);
  }
  double echo_rtt_us() const override { return echo_.rtt_us(); }
  void dump_events(size_t device_index, DumpSink sink) override;
  void dump_start_trace(size_t device_index, DumpSink sink) override;
  // Says once, through sink, when the box's capture audio carries another channel count than the
  // box announces (its inputs then stay silent); said again only after a dump without such audio.
  void say_capture_mismatch(size_t device_index, DumpSink sink);

  // The process-wide default DirectHost beacon port (6163; 0 = no beacon).
  static uint16_t& default_beacon_port_cell();
  // Sends one datagram (through the test hook when one is installed): from source_address with a
  // plain send as fallback when the system refuses that source, else plainly; never blocks. False
  // for an empty datagram, socket -1 or a send that did not hand over every byte.
  static bool send_datagram(int socket, const void* data, size_t length, const udpseam::Destination& destination,
                            uint32_t source_address, uint32_t interface_index);
  // The 32-bit FNV-1a hash of a DirectHost name; 0 becomes 1.
  static uint32_t host_uid_for(const std::string& name);

  // Starts without blocking: at most one bind attempt per call, following the busy-port schedule;
  // kRetryLater while the port is busy and attempts remain (last_error() holds the bind text),
  // kFailed when they are used up or the socket cannot be made.
  StartAttempt try_start(uint32_t rate, uint32_t buffer_frames);

  // Box addressing (each under the configuration lock; the destination is resolved afterwards).
  void set_box_endpoint(const std::string& address, uint16_t port);
  // Takes the box address, interface and node from the configuration file's usual locations.
  void load_box_from_config();
  // The same from a configuration already read.
  void load_box_from_config(const DriverConfig& config);
  void set_box_address(const std::string& address);
  // The interface for box traffic (empty = any); the source route is chosen again.
  void set_interface_name(const std::string& name) override;
  void set_node(const std::string& node) override;
  BoxAddressing box_addressing() const;
  // Ties the data socket to an interface (0 unties) and pins the source route to it; false when
  // nothing changed (same index, or the system refused). Calls the interface_bound callback.
  bool apply_interface_binding(uint32_t ifindex);

  // IStageboxBoxLink: what the device and the registry reach beyond IStageboxTransport.
  void set_callbacks(StageboxLinkCallbacks callbacks) override;
  StageboxBoxSettings box_settings() const override;
  void adopt_box_address(const std::string& address) override { set_box_address(address); }
  bool beacon_peers(std::vector<BeaconPeer>* out) const override;
  bool bind_to_interface(uint32_t interface_index) override { return apply_interface_binding(interface_index); }
  bool take_first_audio(int32_t* first_audio_ms, ReturnState* state_at_claim) override;
  // Stamps audio with the transport's steady clock (mode 2, no readiness test) and wakes the sender.
  void use_steady_transmit_clock() override;

  // Callbacks, each installed under the lock that guards it.
  void set_interface_bound(InterfaceBoundFn fn);
  void set_return_changed(ReturnChangedFn fn);

  // Sends a control record to the box's data port: up to three attempts 50 us apart. Control
  // threads only; nothing without a socket or destination.
  void send_control(const ControlDatagram& record);
  // Sends the DirectHost announcement to the box's beacon port; nothing without a beacon port,
  // socket or box address.
  void send_direct_beacon();
  // "direct-" + host name ("mac" when unknown) + "-" + bound port.
  std::string direct_host_name() const;
  uint32_t host_uid() const { return host_uid_.load(std::memory_order_relaxed); }
  // The DirectHost beacon's full peer table (empty without a beacon).
  std::vector<BeaconPeer> beacon_peers() const;
  // This transport's beacon port: -1 = the process-wide default, 0 = none.
  void set_beacon_port(int port) { beacon_port_.store(port, std::memory_order_relaxed); }

  // Tuning (device IO start).
  void set_latency_mode_file(bool low) { latency_mode_file_.store(low ? 1 : 0, std::memory_order_relaxed); }
  void set_clock_correction_tuning(double ring_gain_ppb, double ring_max_ppb, double rate_hold);
  void set_mtu(uint16_t mtu) { mtu_.store(mtu, std::memory_order_relaxed); }
  double ring_gain_ppb() const { return ring_gain_ppb_.load(std::memory_order_relaxed); }
  double ring_max_ppb() const { return ring_max_ppb_.load(std::memory_order_relaxed); }
  double rate_hold() const { return rate_hold_.load(std::memory_order_relaxed); }
  uint16_t mtu() const { return mtu_.load(std::memory_order_relaxed); }
  bool latency_mode_file_low() const { return latency_mode_file_.load(std::memory_order_relaxed) != 0; }
  void set_rate_window_ms(uint32_t ms) { rate_tracker_.set_window_ms(ms); }
  // Installs the transmit clock source and wakes the transmit thread.
  void set_transmit_clock(const TransmitClockSource& source);
  void enable_flight_recorders() override { diag_.enable_flight_recorders(); }
  bool start_without_waiting(uint32_t rate, uint32_t buffer_frames) override {
    return try_start(rate, buffer_frames) == StartAttempt::kStarted;
  }
  StageboxInputPlayout& playout() { return playout_; }
  const StageboxInputPlayout& playout() const { return playout_; }
  const StageboxRateTracker& rate_tracker() const { return rate_tracker_; }
  StageboxTransportDiagnostics& diagnostics() { return diag_; }
  // Fills the transport-only part of a telemetry snapshot: send and receive counters, timestamp
  // coverage, box address, card name, latency mode and the incident store.
  void fill_telemetry(TelemetrySnapshot& snapshot) const;

  int32_t first_audio_ms() const { return first_audio_ms_.load(std::memory_order_relaxed); }
  // The box's reported owner, "a.b.c.d:port uid=N" (empty before the first change).
  std::string owner_text() const;

  // State and counters.
  uint32_t rate() const { return rate_.load(std::memory_order_relaxed); }
  uint32_t input_channels() const { return input_channels_.load(std::memory_order_relaxed); }
  uint32_t output_channels() const { return tx_ring_.channels(); }
  uint16_t local_port() const { return local_port_; }
  uint16_t bound_port() const override { return bound_port_.load(std::memory_order_relaxed); }
  uint64_t box_endpoint() const { return box_endpoint_.load(std::memory_order_acquire); }
  SourceRoute source_route() const { return SourceRoute::unpack(source_route_.load(std::memory_order_acquire)); }
  // The source route and this host's address toward the box are chosen at start and, while
  // running, whenever the destination or interface changes (never by the real-time threads).
  // This host's IPv4 address toward the box, as ownership decisions use it (0 = unknown).
  uint32_t local_address() const { return local_address_.load(std::memory_order_acquire); }
  uint8_t box_latency_mode() const { return box_latency_mode_.load(std::memory_order_relaxed); }
  uint64_t tx_generation() const { return tx_ring_.generation(); }
  uint32_t tx_fill_samples() const { return tx_ring_.fill_samples(); }
  // Samples the transmit ring holds.
  uint32_t tx_capacity_samples() const { return tx_ring_.capacity(); }
  uint64_t tx_full_dropped_samples() const { return tx_ring_.full_dropped_samples(); }
  uint64_t reconfigure_dropped_frames() const { return tx_ring_.reconfigure_dropped_frames(); }
  uint32_t quiesce_timeouts() const { return tx_ring_.quiesce_timeouts(); }
  uint64_t datagrams_sent() const { return datagrams_sent_.load(std::memory_order_relaxed); }
  uint64_t encode_errors() const { return encode_errors_.load(std::memory_order_relaxed); }
  uint64_t slice_drops() const { return slice_drops_.load(std::memory_order_relaxed); }
  uint64_t frame_drops() const { return frame_drops_.load(std::memory_order_relaxed); }
  uint64_t drained_datagrams() const { return drained_datagrams_.load(std::memory_order_relaxed); }
  // The audio datagrams taken from the box so far (stale ones drained at a claim included) and the
  // box sequence of the last, as one value.
  BoxAudioMark box_audio_mark() const { return box_audio_mark_.load(); }
  uint64_t foreign_rejects() const { return foreign_rejects_.load(std::memory_order_relaxed); }
  uint64_t mismatch_rejects() const { return mismatch_rejects_.load(std::memory_order_relaxed); }
  // The channel count of the last audio refused for not matching input_channels; 0 before any.
  uint32_t mismatch_channels() const { return mismatch_channels_.load(std::memory_order_relaxed); }
  // Received samples set to 0 because they were not finite, and set to +-4.0 because they lay beyond.
  uint64_t non_finite_input_samples() const { return non_finite_input_samples_.load(std::memory_order_relaxed); }
  uint64_t limited_input_samples() const { return limited_input_samples_.load(std::memory_order_relaxed); }

  // One turn of the transmit loop (drain, claims, echo); returns how long the loop waits next.
  enum class TxWait : uint8_t { kNone, kReset, kGated, kIdle };
  TxWait tx_turn();
  // What the transmit loop takes before each turn: a wake asked for after it ends tx_wait at once.
  uint64_t tx_ticket() const { return tx_wake_.ticket(); }
  // The transmit loop's wait after a turn that returned wait (none for kNone), ended early by work
  // published after ticket.
  void tx_wait(TxWait wait, uint64_t ticket);
  // Wakes of the transmit thread that found it asleep (each one system call).
  uint64_t tx_wake_posts() const { return tx_wake_.posts(); }
  // True while the transmit loop sleeps (or is about to) in tx_wait.
  bool tx_asleep() const { return tx_wake_.sleeping(); }
  // One turn of the receive loop (the idle wait, and the sleep until the next drain while audio
  // streams, only when may_wait); returns the datagrams read.
  size_t rx_turn(bool may_wait);
  // Writes the texts of waiting return-state changes and calls return_changed for each.
  void deliver_return_notices();

 private:
  struct PendingControl {
    uint8_t kind = 0;  // 0 free, 1 record to the data port, 2 DirectHost announcement
    uint8_t attempts = 0;
    uint8_t bytes[kControlDatagramSize] = {};
  };

  // Lifecycle.
  void stop_locked();
  void prepare_start(uint32_t rate, uint32_t buffer_frames);
  void finish_start(int fd, uint16_t bound_port);
  void fail_start(std::string error);
  void start_threads();
  void tx_loop();
  void rx_loop();
  void notify_loop();

  // Addressing.
  void resolve_destination_locked(bool force);
  void publish_endpoint(uint32_t address);
  void publish_port(uint16_t port);
  void choose_route(uint32_t address, uint16_t port, uint32_t pinned, const std::string& interface_name);
  void choose_route_locked();

  // Texts.
  void set_last_error(const std::string& text);
  void set_last_error_locked(const char* text);

  // Transmit path.
  void reset_tx_ring();
  void set_output_channels(uint32_t n);
  size_t drain_tx_ring(const TransmitClockSource& clock, int64_t now);
  // Builds one packet's datagrams into the batch (sending the batch first when the packet goes
  // elsewhere or may not fit).
  void queue_packet(const TransmitClockSource& clock, uint32_t channels, uint32_t frames, uint64_t endpoint, int fd);
  // Sends the batch and counts what it came to; nothing for an empty batch.
  void send_tx_batch();
  // Each datagram through send_datagram (the test hook sees every one); returns the failed calls.
  uint32_t send_tx_batch_one_by_one();
  // The whole batch in as few system calls as the system allows; returns the failed attempts.
  uint32_t send_tx_batch_together();
  void record_tx_pause(uint64_t interval_ns);
  TransmitClockSource clock_source() const;
  bool send_to_box(const void* data, size_t length);
  bool send_announce_to_box();
  void send_control_rt(const ControlDatagram& record);
  // Transmit thread: announce and claim to the current destination, noted as claimed (and as an
  // immediate claim when immediate).
  void send_claim_rt(int64_t now, bool immediate);
  void send_direct_beacon_rt();
  void queue_pending(uint8_t kind, const uint8_t* bytes);
  void retry_pending_controls();
  void signal_tx() { tx_wake_.wake(); }
  // IO thread, when its write has queued a packet's worth: learns the IO period and wakes the
  // transmit thread unless its nap ends soon enough to take the packet.
  void signal_tx_write();
  // IO thread, before a gap is filled: hands the concealer the last block written, from the ring.
  void recall_last_block();

  // Receive path.
  void rx_dispatch(size_t count, bool draining);
  // The steady time a datagram arrived: its kernel receive stamp mapped through the clocks read for
  // the batch, or the dispatch time when it has none (or an implausible one).
  int64_t arrival_ns(const platform::net::ReceiveSlot& slot, int64_t batch_steady_ns, int64_t batch_wall_ns,
                     int64_t dispatch_ns) const;
  // data is the receive buffer: audio samples are made safe in place.
  // Receive thread: a datagram from the box's address came in at now (steady ns).
  void note_box_heard(int64_t now);
  void handle_datagram(uint8_t* data, size_t length, int64_t now, int64_t arrival);
  void handle_status(const uint8_t* data, size_t length, int64_t now);
  void handle_audio(uint8_t* data, size_t length, int64_t arrival);
  // Hands the audio datagrams the batch has collected so far to the input playout in one push.
  // Receive thread: counts an audio datagram from the box and publishes where its stream stood.
  void note_box_audio(const uint8_t* data);
  void push_rx_packets();
  void record_rx_pause(uint64_t gap_ns, const net::DecodedPacket& packet);
  void publish_geometry_rate(uint32_t rate);

  int64_t now_ns() const { return clock_->steady_ns(); }
  uint32_t input_count_for(uint32_t rate) const;

  // Collaborators.
  std::shared_ptr<IStageboxSocketLayer> sockets_;
  std::shared_ptr<const ITransportClock> clock_;
  BeaconCollaborators beacon_collaborators_;
  const bool manual_;

  // Audio parameters and flags.
  std::atomic<uint8_t> latency_mode_file_{0};
  std::atomic<uint8_t> latency_mode_changed_{0};
  std::atomic<double> ring_gain_ppb_{500.0};
  std::atomic<double> ring_max_ppb_{20000.0};
  std::atomic<double> rate_hold_{1.0};
  std::atomic<uint8_t> box_latency_mode_{0};
  std::atomic<uint8_t> running_{0};
  std::atomic<uint8_t> rx_resync_request_{0};
  std::atomic<uint8_t> rx_drain_request_{0};
  platform::WorkerWake rx_wake_;
  platform::WorkerWake tx_wake_;
  platform::WorkerWake notify_wake_;
  std::atomic<uint32_t> rate_{kDefaultRate};
  std::atomic<uint32_t> start_buffer_frames_{256};
  std::atomic<uint32_t> input_channels_{kDefaultInputs};
  std::atomic<uint16_t> mtu_{kDefaultMtu};
  std::atomic<StageboxOutputGain*> output_gain_{nullptr};

  // Box addressing; the strings and callbacks under config_lock_.
  mutable std::mutex config_lock_;
  std::string box_address_{kDefaultBoxAddress};
  std::atomic<uint16_t> box_port_{kDefaultBoxPort};
  bool auto_address_ = false;
  std::string node_;
  std::string interface_name_;
  std::atomic<uint64_t> box_endpoint_{0};
  std::atomic<uint32_t> resolved_address_{0};
  std::atomic<uint32_t> local_address_{0};

  // Socket; open, close and interface_bound_ under bind_lock_.
  mutable std::mutex bind_lock_;
  const uint16_t local_port_;
  std::atomic<uint16_t> bound_port_{0};
  std::atomic<int> socket_{-1};
  std::atomic<uint32_t> bound_interface_{0};
  std::atomic<uint32_t> beacon_interface_{0};
  std::atomic<uint64_t> source_route_{0};
  InterfaceBoundFn interface_bound_;

  // Start and stop are serialised; the busy-port schedule of try_start lives under this lock.
  std::mutex start_lock_;
  BindRetrySchedule bind_retry_;

  // Texts under text_lock_.
  mutable std::mutex text_lock_;
  char last_error_[kLastErrorSize] = {};
  std::string owner_text_;
  ReturnChangedFn return_changed_;

  // Claims and control.
  ClaimState claims_;
  EchoRing echo_;
  std::atomic<uint32_t> host_uid_{0};
  std::atomic<int64_t> claim_epoch_{0};
  std::atomic<int32_t> first_audio_ms_{-1};
  std::atomic<uint8_t> state_at_claim_{0};
  std::atomic<uint8_t> awaiting_first_audio_{0};
  std::atomic<uint8_t> rx_claim_request_{0};  // the receive path asks the transmit thread for a claim now
  std::atomic<uint64_t> claimed_endpoint_{0};  // the destination the last claim went to
  // Steady ns of the last datagram from the box's address, 0 before one (since start, since the
  // claim began or since the address changed); written by the receive thread, cleared by the
  // control side.
  std::atomic<int64_t> box_heard_ns_{0};
  std::atomic<uint32_t> rate_to_send_{0};     // the receive path hands a queued rate to the transmit thread

  // Geometry: written only by the receive thread.
  kel::Seqlock<StageboxGeometry> geometry_;
  std::atomic<uint64_t> geometry_generation_{0};

  // Threads and the DirectHost beacon; beacon_ and the announcement under beacon_lock_ (the
  // announcement changes only while the transmit thread is stopped).
  std::thread tx_thread_;
  std::thread rx_thread_;
  std::thread notify_thread_;
  std::atomic<bool> notify_quit_{false};
  mutable std::mutex beacon_lock_;
  std::unique_ptr<DiscoveryBeacon> beacon_;
  std::atomic<int> beacon_port_{-1};
  BeaconDatagram announce_{};
  uint16_t announce_port_ = 0;

  // Transmit path.
  TransmitRing tx_ring_;
  OutputGapConcealer concealer_;
  // IO thread: the last block written whole stays in the ring's memory, ending at tx_last_block_end_,
  // until a gap needs it (0 frames: the concealer already holds the last block).
  uint32_t tx_last_block_end_ = 0;
  uint32_t tx_last_block_frames_ = 0;
  uint32_t tx_last_block_channels_ = 0;
  std::atomic<uint32_t> packet_frames_{kDefaultPacketFrames};
  std::atomic<uint32_t> host_buffer_frames_{0};
  static constexpr uint32_t kQuiesceTimeoutMs = 200;  // how long a reset waits for the sender to let go
  uint32_t tx_sequence_ = 0;
  // The IO thread's writes that queue a packet's worth: the last one's monotonic time and the
  // smoothed time between them (IO thread only), and when the next one is expected (0: unknown).
  uint64_t io_last_write_ns_ = 0;
  uint64_t io_period_ns_ = 0;
  std::atomic<uint64_t> tx_next_write_ns_{0};
  // Transmit thread only: its last wait was a nap that the turn after it found nothing for.
  bool tx_napped_ = false;
  // Requests to send what is written (control side) and the last one a drained turn answered
  // (transmit thread), with the wake of the control thread that waits for the answer.
  std::atomic<uint64_t> tx_flush_requests_{0};
  std::atomic<uint64_t> tx_flush_answered_{0};
  std::mutex tx_flush_lock_;  // one control thread waits at a time
  platform::WorkerWake tx_flush_wake_;
  std::atomic<uint64_t> datagrams_sent_{0};
  std::atomic<uint64_t> encode_errors_{0};
  std::atomic<uint64_t> slice_drops_{0};
  std::atomic<uint64_t> frame_drops_{0};
  std::atomic<int64_t> last_tx_packet_{0};
  std::atomic<uint64_t> max_tx_interval_ns_{0};
  std::atomic<uint64_t> max_tx_packet_ns_{0};
  std::unique_ptr<float[]> tx_staging_;
  std::unique_ptr<float[]> tx_packet_;
  // The datagrams that leave together, and when building them began (the turn's clock reading or
  // the end of the batch before).
  TransmitBatch tx_batch_;
  int64_t tx_batch_start_ns_ = 0;
  // The destination and route whose source address the system refused, and since when: their
  // batches go as routed until kSourceRetryNs have passed.
  static constexpr int64_t kSourceRetryNs = 1'000'000'000;
  TransmitBatch::Target tx_plain_target_{};
  int64_t tx_plain_since_ns_ = 0;
  PendingControl pending_[8];
  std::mutex clock_lock_;  // serialises writers of clock_source_
  kel::Seqlock<TransmitClockSource> clock_source_;

  // Receive path.
  std::unique_ptr<uint8_t[]> rx_buffers_;
  platform::net::ReceiveSlot rx_slots_[kRxBatch];
  // The batch's audio datagrams bound for the input playout, pointing into rx_slots_ until pushed.
  net::DecodedPacket rx_packets_[kRxBatch];
  size_t rx_packet_count_ = 0;
  std::atomic<uint8_t> rx_batch_full_{0};
  // Receive thread only: when the next drain is due (0 = wait for the next datagram), the newest
  // arrival it took and the box's packet duration.
  int64_t rx_next_drain_ns_ = 0;
  int64_t rx_newest_arrival_ns_ = 0;
  int64_t rx_packet_ns_ = 0;
  // The IO thread's reads, which pace the drains while audio streams.
  IoReadPhase read_phase_;
  std::atomic<uint64_t> drained_datagrams_{0};
  // Written only by the receive thread; rx_box_audio_ is its own running copy.
  kel::Seqlock<BoxAudioMark> box_audio_mark_;
  BoxAudioMark rx_box_audio_;
  std::atomic<uint64_t> foreign_rejects_{0};
  std::atomic<uint64_t> mismatch_rejects_{0};
  std::atomic<uint32_t> mismatch_channels_{0};  // written only by the receive thread: the last refused count
  // Written only by dump_events (the control side): the refusals already said, and whether a run of
  // them is being said.
  uint64_t mismatch_rejects_seen_ = 0;
  bool mismatch_said_ = false;
  std::atomic<uint64_t> non_finite_input_samples_{0};
  std::atomic<uint64_t> limited_input_samples_{0};
  std::atomic<int64_t> last_rx_arrival_{0};
  std::atomic<uint64_t> max_rx_gap_ns_{0};
  StageboxRateTracker rate_tracker_;
  ReturnNoticeQueue notices_;

  StageboxInputPlayout playout_;
  StageboxTransportDiagnostics diag_;
};

}  // namespace kel::driver
