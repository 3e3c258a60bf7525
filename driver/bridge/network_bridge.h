#pragma once
// The main device's streaming engine toward a mixer server: it carries the device's output as
// audio datagrams to the server, plays the server's audio back into the device's input, announces
// the node, sends node status datagrams and serves the IPC port. One exists per process; the
// plug-in creates it at initialisation and starts it only when IO starts on the main device.
//
// Threads while running: the transmit thread (real-time: ring to datagrams), the receive thread
// (real-time: datagrams to the jitter buffer or the receive ring) and the service thread (normal
// priority: status datagrams, target choice, clock duties and every control or name datagram the
// server sends, all of which may allocate, lock or touch files). The audio server's IO thread calls
// pull_audio, push_audio and set_send_window, which never allocate, lock or block.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/audio/block_assembler.h"
#include "common/audio/clock_rate_estimator.h"
#include "common/audio/sequence_jump_gate.h"
#include "common/discovery/beacon_peer.h"
#include "common/wire/node_status_datagram.h"
#include "driver/bridge/bridge_config.h"
#include "driver/bridge/control_datagram_queue.h"
#include "driver/bridge/drift_resampler.h"
#include "driver/bridge/i_bridge_socket_layer.h"
#include "driver/bridge/i_driver_ipc_handler.h"
#include "driver/bridge/node_status_builder.h"
#include "driver/bridge/node_uid_file.h"
#include "common/test_signal/prbs_generator.h"
#include "common/test_signal/prbs_verifier.h"
#include "driver/bridge/ptp_starter.h"
#include "driver/bridge/published_rate_estimate.h"
#include "driver/bridge/published_send_window.h"
#include "driver/bridge/sample_ring.h"
#include "driver/bridge/server_locality.h"
#include "platform/worker_wake.h"
#include "platform/semaphore.h"

namespace kel {
class DiscoveryBeacon;
class HALShmTransport;
class PtpSync;
}  // namespace kel

namespace kel::driver {

class DriverIpcServer;
class DriverLog;
class JitterBuffer;

// What a bridge works with; every empty member takes the system's own.
struct NetworkBridgeCollaborators {
  std::shared_ptr<IBridgeSocketLayer> sockets;       // null: UDP sockets
  std::function<uint64_t()> clock;                   // null: the monotonic clock (steady ns)
  std::string rx_depth_path;                         // empty: /tmp/kel_rx_depth (the product's temp folder)
  std::function<std::vector<BeaconPeer>()> peers;    // null: the live peers of the bridge's beacon
  std::function<bool(uint32_t address)> wireless_subnet;  // null: the interface table's rule
  InterfaceTableSource interface_table;              // null: the process-wide interface table
  PtpStarterCollaborators ptp;                       // the PTP engine's start (empty: the system's)
  std::function<uint64_t()> timeline_steps;          // null: 0 (the main device's clock steps)
  std::string node_uid_path;                         // empty: beside the driver configuration file
  std::string driver_config_path;                    // empty: the default driver configuration file
  bool serve_ipc = true;                             // false: start makes no IPC server
  bool announce = true;                              // false: start makes no discovery beacon
  uint16_t ipc_port = 5105;
  bool threads = true;  // false: start runs no thread; the owner drives the run_*_pass calls
  bool realtime = true;  // ask the time-constraint policy for the transmit and receive threads
};

// Counters and levels of a bridge, one reading.
struct BridgeCounters {
  uint64_t tx_packets = 0, send_errors = 0, tx_underruns = 0, identical_blocks = 0;
  uint64_t rx_packets = 0, rx_written_samples = 0, rx_ring_writes = 0, overruns = 0;
  uint64_t blocks_seen = 0, missed_blocks = 0, partial_blocks = 0, resyncs = 0, depth_changes = 0;
  uint64_t pulls = 0, primes = 0, rx_read_samples = 0, rx_underruns = 0, trims = 0, trimmed_samples = 0;
  uint64_t suspect_windows = 0, test_signal_skipped = 0, foreign_datagrams = 0, control_dropped = 0;
  uint64_t rx_non_finite_samples = 0, rx_limited_samples = 0;  // server samples set to 0 / to the limit
  uint64_t rx_stray_datagrams = 0;  // audio datagrams far ahead of the stream, ignored unconfirmed
  uint64_t max_rx_gap_us = 0, max_kernel_gap_us = 0;
  float tx_peak = 0.0f, push_peak = 0.0f, rx_peak = 0.0f, pull_peak = 0.0f;
  uint32_t sequence = 0;
  double production_ppm = 0.0;
  bool production_suspect = false;
};

class alignas(64) NetworkBridge : public IDriverIpcHandler {
 public:
  static constexpr size_t kMaxClients = 32;
  static constexpr size_t kChannelNames = 256;
  static constexpr size_t kChannelNameBytes = 63;  // a kept name, cleaned, fits the audio server's 64 bytes
  static constexpr uint32_t kMaxCallSamples = 1048576;
  static constexpr uint32_t kSendScratchSamples = 262144;
  static constexpr uint32_t kScratchFramesPerChannel = 4342;
  static constexpr uint32_t kResamplerChunkFrames = 2000;  // frames per resampler call (the output fits 2154)
  static constexpr size_t kKeepAliveStates = 16;
  // Datagrams one receive call takes at most, and the room of each (more than a UDP datagram holds).
  static constexpr size_t kReceiveBatch = platform::net::kMaxReceiveBatch;
  static constexpr size_t kReceiveBufferBytes = 64 * 1024;
  // The largest block the receive path plays: an assembled block or a whole datagram's payload.
  static constexpr size_t kReceiveBlockSamples = BlockAssembler::kDefaultMaxBlockSamples > kReceiveBufferBytes / 4
                                                     ? BlockAssembler::kDefaultMaxBlockSamples
                                                     : kReceiveBufferBytes / 4;
  static constexpr uint64_t kStatusPeriodNs = 5'000'000'000ull;
  static constexpr uint64_t kTargetCheckNs = 1'000'000'000ull;
  static constexpr uint64_t kStallNs = 200'000'000ull;
  static constexpr uint64_t kInterruptCheckNs = 500'000'000ull;
  static constexpr uint64_t kReceivingWindowNs = 15'000'000'000ull;

  // rx_state values.
  static constexpr uint32_t kRxStopped = 0, kRxInterrupted = 1, kRxReceiving = 2, kRxStalled = 3;

  // Per-direction drift correction and the receive scratch of one channel count; replaced whole.
  struct ResamplerState {
    explicit ResamplerState(uint32_t channel_count);
    uint32_t channels;
    DriftResampler tx;
    DriftResampler rx;
    std::vector<float> scratch;  // channels x 4342
  };

  // Marks the calling thread as reading the audio-path objects (resampler state, shared-memory
  // transport) for its lifetime; replaced objects are freed only when no such reader is inside.
  class AudioReaderScope {
   public:
    explicit AudioReaderScope(const NetworkBridge& bridge) : readers_(bridge.audio_readers_) {
      readers_.fetch_add(1, std::memory_order_seq_cst);
    }
    ~AudioReaderScope() { readers_.fetch_sub(1, std::memory_order_release); }
    AudioReaderScope(const AudioReaderScope&) = delete;
    AudioReaderScope& operator=(const AudioReaderScope&) = delete;

   private:
    std::atomic<uint32_t>& readers_;
  };

  // Reads the receive depths from the tuning file and allocates the rings and buffers; opens
  // nothing and starts no thread. log takes every line of the bridge and of its PTP start and must
  // outlive the bridge.
  explicit NetworkBridge(DriverLog& log, NetworkBridgeCollaborators collaborators = {});
  // Stops the bridge and frees everything.
  ~NetworkBridge() override;
  NetworkBridge(const NetworkBridge&) = delete;
  NetworkBridge& operator=(const NetworkBridge&) = delete;

  // Starts sockets and threads for the configuration; false (with start_trace() saying why) on failure.
  bool start(const BridgeConfig& config);
  // Sends the goodbye status, stops the threads and closes the sockets; nothing when not running.
  void stop();
  bool running() const { return running_.load(std::memory_order_acquire); }
  // Text of the last start: its stage marks, or why it failed.
  std::string start_trace() const;

  // Changes the live channel count of the stream (rebuilding the jitter buffer and resampler state
  // when it differs).
  void set_channel_count(uint32_t channels);
  uint32_t channel_count() const { return channel_count_.load(std::memory_order_relaxed); }
  uint32_t channels_per_datagram() const { return channels_per_datagram_.load(std::memory_order_relaxed); }
  // Jitter-buffer depth chosen at the last start.
  uint32_t jitter_depth() const { return jitter_depth_.load(std::memory_order_relaxed); }
  // A copy of the configuration in force.
  BridgeConfig config() const;

  // Adds or renames a client of the main device (at most 32 are kept).
  void add_client(int32_t pid, const std::string& name, uint32_t client_id);
  // Removes the first client with this process ID.
  void remove_client(int32_t pid);
  // A copy of the client list.
  std::vector<BridgeClient> clients() const;
  // The client list ordered by rank (stable) and cut to n entries.
  std::vector<BridgeClient> rank_clients(size_t n) const;
  // Marks the first client with this ID whose IO state differs; true when one changed.
  bool set_client_io_running(uint32_t client_id, bool running);
  // True when any client is marked as running IO.
  bool any_client_io_running() const;

  // The server's name for channel element (1..256) of the input or output table; empty when none.
  std::string channel_name(uint32_t element, bool input) const;
  // Stores the server's name for a channel, cleaned for display (whole valid characters, no control
  // characters, at most kChannelNameBytes bytes).
  void set_channel_name(uint32_t element, bool input, const std::string& name);
  // Stores a name received from the server: the bytes up to the first NUL, at most 48; channel
  // 0 and channels above 256 are ignored.
  void store_channel_name(uint32_t channel, bool input, const uint8_t* name, size_t length);
  // Grows whenever a stored name changes.
  uint64_t names_generation() const { return names_generation_.load(std::memory_order_relaxed); }

  // Installs the callback through which the mixer server changes the device's rate and buffer size.
  void set_hal_callback(std::function<void(uint32_t rate, uint32_t buffer_frames)> callback);

  bool status_dirty() const { return status_dirty_.load(std::memory_order_relaxed); }
  void mark_status_dirty() { status_dirty_.store(true, std::memory_order_relaxed); }
  void clear_status_dirty() { status_dirty_.store(false, std::memory_order_relaxed); }

  // IO thread: fills dest (frames x channels interleaved) from the receive path; false (dest
  // untouched unless the call is too large) when not running, frames is 0, channels is 0 or
  // frames x channels exceeds 1,048,576. Never allocates, locks or blocks.
  bool pull_audio(float* dest, uint32_t frames, uint32_t channels);
  // IO thread: hands frames x channels interleaved samples to the transmit path; false in the same
  // cases as pull_audio. Never allocates, locks or blocks.
  bool push_audio(const float* samples, uint32_t frames, uint32_t channels);
  // IO thread: the host's send window (zero-based channels); ignored while another writer holds
  // the window for longer than a few tries.
  void set_send_window(uint32_t first, uint32_t last);
  // Activity mark of a channel (0..255) as the IO path keeps it; 1 = non-silent.
  uint8_t hot_channel(size_t channel) const;
  // Sets an activity mark; returns true when it changed.
  bool set_hot_channel(size_t channel, uint8_t value);
  // True while the server's routing window is in force.
  bool server_window() const { return server_window_.load(std::memory_order_relaxed) != 0; }

  // One pass of each thread's loop; the threads call these, and in manual mode (collaborators
  // threads false) the owner does.
  void run_tx_pass();
  void run_rx_pass();
  void run_service_pass();

  // Handles one received datagram (the receive thread's dispatch).
  void handle_datagram(const uint8_t* data, size_t length, const BridgeEndpoint& from, uint64_t kernel_us);
  // Re-examines the target among the announced servers; true when it changed.
  bool select_target(const char* reason);
  // The node status datagram of the bridge as it stands.
  NodeStatusDatagram build_status(bool goodbye);

  // IPC port: acts on a command ("set_port N" or "reset"), and a telemetry snapshot.
  void handle_ipc_command(const std::string& command) override;
  DriverTelemetry collect_telemetry() override;

  // Builds a resampler state for n channels and publishes it; the replaced one is freed once no
  // audio reader can hold it.
  void rebuild_resampler(uint32_t channels);
  // Replaced states not yet freed.
  size_t retired_resampler_states() const;
  // Channel count of the published resampler state; 0 when none.
  uint32_t resampler_channels() const;

  // Sets the drift (ppb) the audio paths correct for while no locked PTP follower gives one.
  void set_drift_rate_ppb(double ppb) { rate_ppb_.store(ppb, std::memory_order_relaxed); }

  // Attaches a shared-memory transport that replaces the rings for the IO exchange.
  void attach_shm_transport(std::unique_ptr<kel::HALShmTransport> transport);

  // Server locality (server on this host) and whether a server address is known.
  void classify_server_locality();
  // Periodic clock duties: the clock line every 2000th call and the PTP engine's start for a
  // known server on another host.
  void ensure_ptp_started();
  // Logs the clock line now (the values reported since the previous line are taken and zeroed).
  void write_clock_line();
  bool server_is_local() const { return server_is_local_.load(std::memory_order_relaxed); }
  bool server_address_known() const { return server_address_known_.load(std::memory_order_relaxed); }
  kel::PtpSync* active_ptp() const { return ptp_starter_->active(); }

  // Counts a step of the main device's timeline taken on the bridge's rate (any thread, lock-free).
  void count_timeline_step() { resyncs_.fetch_add(1, std::memory_order_relaxed); }

  // Readers.
  BridgeEndpoint server_endpoint() const;
  uint16_t bound_port() const { return bound_port_.load(std::memory_order_relaxed); }
  uint32_t rx_target_ms() const { return rx_target_ms_.load(std::memory_order_relaxed); }
  uint32_t rx_trim_ms() const { return rx_trim_ms_.load(std::memory_order_relaxed); }
  uint32_t rx_state() const { return rx_state_.load(std::memory_order_relaxed); }
  uint32_t test_channel() const { return uint32_t(test_request_.load(std::memory_order_relaxed) >> 32) & 0x1FF; }
  uint16_t announced_channels() const { return announced_channels_.load(std::memory_order_relaxed); }
  PublishedSendWindow::Snapshot send_window() const { return send_window_.read(); }
  PublishedSendWindow::Snapshot applied_window() const;
  RateEstimate rate_estimate() const { return rate_estimate_.read(); }
  // Clock points recorded by the receive path.
  uint64_t rate_updates() const { return rate_estimate_.updates(); }
  BridgeCounters counters() const;
  const PrbsVerifier& verifier() const { return verifier_; }
  const std::string& node_name() const { return node_name_; }
  uint32_t instance_id() const { return instance_id_; }
  bool has_beacon() const { return beacon_ != nullptr; }
  // True while the bridge's discovery beacon runs.
  bool beacon_running() const;
  bool has_jitter_buffer() const;

 private:
  void mark_stage(const char* name);
  void mark_failure(const char* name);
  void set_trace(const std::string& text);
  void append_trace(const std::string& text);
  uint64_t now_ns() const { return clock_(); }
  BridgeEndpoint load_server() const;
  void store_server_locked(const BridgeEndpoint& endpoint);
  void choose_node_identity();
  // Closes the sockets and stops the IPC server, PTP engine and beacon that a failed start began.
  void undo_failed_start();
  // The log the bridge writes to (the one its PTP start writes to).
  DriverLog& log() const { return log_; }
  void start_threads(uint32_t budget_us);
  void join_threads();
  void send_status(bool goodbye);
  bool apply_target(const std::string& ip, uint16_t port, const char* reason);
  void free_audio_objects(bool wait);
  bool wait_for_audio_readers(uint64_t timeout_ns) const;

  // Transmit side.
  void tx_thread_main(uint32_t budget_us);
  void tx_wait_for_data(uint32_t block, uint64_t wait_ns);
  // Receive side.
  void rx_thread_main(uint32_t budget_us);
  void rx_idle_step(uint64_t now);
  void rx_audio_step(const uint8_t* data, size_t length, uint64_t now, uint64_t kernel_us);
  void rx_deliver(uint32_t sequence, const float* samples, uint32_t count);
  void rx_record_clock_point(uint64_t timestamp_ns, uint64_t now);
  bool from_current_server(const BridgeEndpoint& from) const;
  // Service side.
  void service_thread_main();
  void handle_control(const uint8_t* data, size_t length);
  void persist_channel_count(uint16_t announced);
  // IO side.
  uint32_t resolve_call_channels(uint32_t channels) const;
  void apply_test_signal_request();
  const float* resample_for_send(const float* samples, uint32_t frames, uint32_t channels, ResamplerState* state,
                                 uint32_t* out_frames);
  void pull_resampled(float* dest, uint32_t frames, uint32_t channels, uint32_t n, double ratio,
                      ResamplerState* state, bool* short_read);
  void pull_direct(float* dest, uint32_t frames, uint32_t channels, uint32_t n, bool* short_read);
  void measure_production(uint32_t frames);

  DriverLog& log_;
  NetworkBridgeCollaborators collab_;
  std::shared_ptr<IBridgeSocketLayer> sockets_;
  std::function<uint64_t()> clock_;

  // Target state.
  std::atomic<bool> server_address_given_{false};
  std::atomic<uint32_t> expected_source_{0};
  std::atomic<uint64_t> last_target_data_ns_{0};
  std::atomic<uint64_t> last_switch_ns_{0};

  // Configuration (written by start and set_channel_count on the control side).
  mutable std::mutex config_mutex_;
  BridgeConfig config_;
  std::atomic<uint32_t> channel_count_{256};
  std::atomic<uint32_t> channels_per_datagram_{8};
  std::atomic<uint32_t> sample_rate_{48000};
  std::atomic<uint32_t> block_frames_{64};
  std::atomic<uint32_t> mtu_{1500};
  std::atomic<uint16_t> local_port_{6131};
  std::atomic<uint16_t> configured_server_port_{6130};
  mutable std::mutex jitter_mutex_;
  std::atomic<bool> running_{false};
  mutable std::mutex trace_mutex_;
  std::string start_trace_;
  uint64_t start_time_ns_ = 0;

  std::atomic<uint16_t> bound_port_{0};
  mutable std::mutex server_mutex_;            // serialises writers of the server address
  std::atomic<uint64_t> server_endpoint_{0};   // address << 16 | port, read without the lock

  std::thread tx_thread_;
  std::thread rx_thread_;
  std::thread service_thread_;
  kel::platform::WorkerWake tx_wake_;      // a push or a stop wakes the transmit thread while it sleeps
  kel::platform::Semaphore service_wake_;  // control datagrams, an interrupted stream and a stop

  // Statistics.
  std::atomic<uint64_t> tx_packets_{0}, send_errors_{0}, tx_underruns_{0}, identical_blocks_{0};
  std::atomic<uint64_t> rx_packets_{0}, rx_ring_writes_{0};
  std::atomic<uint64_t> blocks_seen_{0}, missed_blocks_{0}, partial_blocks_{0}, resyncs_{0}, depth_changes_{0};
  std::atomic<uint64_t> pulls_{0}, primes_{0}, rx_read_samples_{0}, rx_underruns_{0}, trims_{0},
      trimmed_samples_{0};
  std::atomic<uint64_t> suspect_windows_{0}, test_signal_skipped_{0}, foreign_datagrams_{0}, send_overruns_{0};
  std::atomic<uint64_t> rx_non_finite_samples_{0}, rx_limited_samples_{0};
  std::atomic<uint64_t> last_rx_us_{0}, max_rx_gap_us_{0}, last_kernel_us_{0}, max_kernel_gap_us_{0};
  std::atomic<float> tx_peak_{0.0f}, push_peak_{0.0f}, rx_peak_{0.0f}, pull_peak_{0.0f};
  std::atomic<bool> tx_realtime_granted_{false};

  std::atomic<uint32_t> rx_target_ms_{1};
  std::atomic<uint32_t> rx_trim_ms_{3};

  std::unique_ptr<JitterBuffer> jitter_;  // guarded by jitter_mutex_
  std::atomic<uint32_t> jitter_depth_{5};

  std::unique_ptr<PtpStarter> ptp_starter_;

  PublishedRateEstimate rate_estimate_;
  ClockRateEstimator clock_estimator_;  // receive thread only
  int64_t last_clock_sequence_ = -1;    // receive thread only

  std::atomic<bool> server_is_local_{false};
  std::atomic<bool> server_address_known_{false};

  // Resampler state: published pointer read by the IO thread; owner and retired states under the mutex.
  mutable std::mutex resampler_mutex_;
  std::atomic<ResamplerState*> resampler_{nullptr};
  std::unique_ptr<ResamplerState> resampler_owner_;
  std::vector<std::unique_ptr<ResamplerState>> resampler_retired_;
  mutable std::atomic<uint32_t> audio_readers_{0};

  PrbsVerifier verifier_;

  // IO-thread state (receive playback, production window, test signal).
  uint8_t priming_ = 0;
  uint8_t fade_in_pending_ = 0;
  uint32_t trim_streak_ = 0;
  std::atomic<double> rate_ppb_{0.0};
  uint64_t first_push_ns_ = 0, last_push_ns_ = 0, pushed_frames_ = 0;
  uint64_t window_start_ns_ = 0, window_frames_ = 0;
  std::atomic<double> production_ppm_{0.0};
  std::atomic<bool> production_suspect_{false};
  std::atomic<uint64_t> production_window_start_ns_{0};  // the open window, for the clock line
  std::atomic<uint64_t> production_window_frames_{0};
  PrbsGenerator generator_;
  uint32_t applied_test_generation_ = 0;
  // Test-signal request from the receive side: generation << 41 | channel << 32 | seed.
  std::atomic<uint64_t> test_request_{0};
  std::unique_ptr<float[]> send_work_;       // 2^18 floats
  std::unique_ptr<float[]> send_resampled_;  // 2^18 floats

  NodeStatusBuilder status_builder_;

  std::unique_ptr<kel::DiscoveryBeacon> beacon_;
  std::unique_ptr<DriverIpcServer> ipc_server_;
  std::atomic<kel::HALShmTransport*> shm_{nullptr};
  std::unique_ptr<kel::HALShmTransport> shm_owner_;
  uint32_t instance_id_ = 0;

  mutable std::mutex client_mutex_;
  std::vector<BridgeClient> clients_;
  mutable std::mutex channel_name_mutex_;
  std::array<std::string, kChannelNames> input_names_;
  std::array<std::string, kChannelNames> output_names_;
  std::atomic<uint64_t> names_generation_{0};
  std::array<std::atomic<uint8_t>, 256> hot_channels_{};
  std::atomic<bool> status_dirty_{false};

  PublishedSendWindow send_window_;
  std::atomic<uint64_t> applied_window_word_{0};
  std::atomic<bool> applied_window_valid_{false};
  std::atomic<uint16_t> channel_base_{0};
  std::atomic<uint8_t> server_window_{0};
  std::atomic<uint16_t> announced_channels_{0};
  uint32_t persisted_channel_count_ = 0;  // service thread
  bool persist_failure_logged_ = false;   // service thread
  std::atomic<uint16_t> status_window_first_{0};
  std::atomic<uint16_t> status_window_last_{0};
  std::atomic<uint64_t> last_status_ns_{0};
  uint64_t last_target_check_ns_ = 0;  // service thread
  bool target_checked_ = false;        // service thread; false: check at the next pass
  std::atomic<bool> interrupt_requested_{false};

  std::string node_name_;
  NodeUid node_uid_{};
  uint8_t uid_source_ = 0;

  BlockAssembler assembler_;  // receive thread (configured by start)
  std::mutex hal_callback_mutex_;
  std::function<void(uint32_t, uint32_t)> hal_callback_;
  ControlDatagramQueue control_queue_;

  // Transmit thread state.
  std::unique_ptr<float[]> tx_block_;
  size_t tx_block_capacity_ = 0;
  std::atomic<uint32_t> sequence_{0};
  uint64_t last_block_hash_ = 0;
  uint64_t last_logged_tx_packets_ = UINT64_MAX;
  // A block's datagrams, built one after another and sent together, and the ones the send window
  // selects (sized by start with tx_block_).
  std::unique_ptr<uint8_t[]> tx_datagrams_;
  size_t tx_datagram_bytes_ = 0;
  std::unique_ptr<platform::net::OutgoingDatagram[]> tx_outgoing_;
  size_t tx_outgoing_capacity_ = 0;

  // Receive thread state.
  std::unique_ptr<uint8_t[]> rx_buffer_;  // kReceiveBatch slots of kReceiveBufferBytes
  platform::net::ReceiveSlot rx_slots_[kReceiveBatch];
  std::unique_ptr<float[]> rx_guarded_;  // kReceiveBlockSamples: a block made safe before it is played
  std::atomic<uint32_t> rx_state_{kRxStopped};
  bool rx_have_sequence_ = false;
  uint32_t rx_last_sequence_ = 0;
  // Jumps further ahead than the jitter buffer fills with silence wait for a confirming datagram.
  SequenceJumpGate rx_jump_gate_;
  uint32_t rx_datagrams_in_block_ = 0;
  uint64_t rx_last_audio_ns_ = 0;
  uint64_t rx_last_interrupt_check_ns_ = 0;
  bool rx_idle_ = false;
  bool rx_reset_pending_ = false;

  SampleRing tx_ring_;
  SampleRing rx_ring_;
};

}  // namespace kel::driver
