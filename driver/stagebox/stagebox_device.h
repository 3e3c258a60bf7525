#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "common/audio/latency_histogram_store.h"
#include "common/wire/stagebox_geometry.h"
#include "driver/core/hal_device_base.h"
#include "driver/stagebox/beacon_follower.h"
#include "driver/stagebox/box_lost_tracker.h"
#include "driver/stagebox/first_signal_record.h"
#include "driver/stagebox/i_cancellable_wait.h"
#include "driver/stagebox/i_stagebox_box_link.h"
#include "driver/stagebox/i_stagebox_transport.h"
#include "driver/stagebox/i_stagebox_transport_diagnostics.h"
#include "driver/stagebox/io_cycle_tracker.h"
#include "driver/stagebox/return_state.h"
#include "driver/stagebox/stagebox_device_collaborators.h"
#include "driver/stagebox/stagebox_object_ids.h"
#include "driver/stagebox/stagebox_output_gain.h"
#include "driver/stagebox/stagebox_rate_switch.h"
#include "driver/stagebox/stream_latency.h"
#include "platform/cf/cf_types.h"
#include "platform/host_time.h"

namespace kel::driver {

class DriverLog;
class DriverShmChannel;
struct TelemetrySnapshot;

// The prefix of every stagebox device UID.
extern const char* const kStageboxUidPrefix;

// The audio device that stands for one stagebox on the LAN: its HAL-visible state (name, UID,
// rate, buffer size, channel counts and names, volume and mute), its transport to the box, the
// audio-server clients running IO on it, and the state machine that starts the transport's IO with
// the first client and ends it 1.5 s after the last one has stopped.
class StageboxDevice : public HalDeviceBase {
 public:
  static constexpr size_t kNameSlots = 64;
  static constexpr size_t kNameBytes = 64;
  static constexpr uint64_t kStopDelayNs = 1'500'000'000;
  // How long the stop waits at most for the transmit thread to send what the last IO cycles wrote,
  // before the sent count is published for the last time and the claim is released. The wait ends
  // with that thread's next turn; the limit is for a thread that cannot run at all, since a loaded
  // host may run a working one tens of milliseconds late.
  static constexpr uint64_t kStopSendWaitNs = 200'000'000;
  static constexpr uint16_t kDefaultBoxPort = 6138;
  static constexpr uint16_t kFirstLocalPort = 6134;

  // Device `index` of the registry with its object IDs. A null transport makes the device build its
  // own UDP transport (local port 6134 + index); without one the device runs IO silently.
  StageboxDevice(size_t index, StageboxObjectIds ids, std::unique_ptr<IStageboxTransport> transport = nullptr,
                 StageboxDeviceCollaborators collaborators = {});
  // Stops IO and the transport and waits for the device's threads.
  ~StageboxDevice() override;

  size_t index() const { return index_; }
  const StageboxObjectIds& ids() const { return ids_; }
  // The transport; null when the device has none.
  IStageboxTransport* transport() const { return transport_.get(); }
  // The transport's box addressing; null when the transport has none.
  IStageboxBoxLink* box_link() const { return link_; }

  // Owned strings handed to property getters (retained for the caller); null while unset.
  CFStringRef device_name() const;
  CFStringRef device_uid() const;
  CFStringRef model_uid() const;
  // The box's beacon name; empty when unassigned.
  std::string node() const;
  // Gives the device the box it serves and makes the transport follow it; an empty name unassigns
  // the device and keeps its UID.
  void set_identity(const std::string& node);

  double nominal_rate() const { return nominal_rate_.load(std::memory_order_relaxed); }
  uint32_t rate() const { return rate_.load(std::memory_order_relaxed); }
  uint32_t buffer_frames() const { return buffer_frames_.load(std::memory_order_relaxed); }
  uint32_t inputs() const { return inputs_.load(std::memory_order_relaxed); }
  uint32_t outputs() const { return outputs_.load(std::memory_order_relaxed); }
  bool io_running() const { return io_running_.load(std::memory_order_acquire); }
  // Copies the current rate list into out (at most max entries); returns the count.
  size_t rate_list(double* out, size_t max) const;
  // The input count stored for a rate of the rate table; 0 when none is stored or the rate is another one.
  uint32_t inputs_for_rate(uint32_t rate) const;

  // The input stream's latency: the frames between the box's capture and the host's read, that is
  // one of the box's packets, the network's way up and what the playout holds (while IO runs the
  // level it keeps, else the setpoint it starts from at the current IO size). 0 without a transport
  // that reports its playout.
  uint32_t input_latency_frames() const;
  // The output stream's latency: the frames a written sample waits in the transmit ring and on the
  // network's way down.
  uint32_t output_latency_frames() const;
  // Control side: tells the host about a stream latency that moved since it was last told (while IO
  // runs, by a packet or more; the first call only takes them in) and logs it.
  void announce_latency_changes();

  // A copy of HAL channel name n (1-based) of the input or output table; empty when out of range or
  // unnamed.
  std::string input_name(uint32_t n) const;
  std::string output_name(uint32_t n) const;

  // Runs the device at rate, the nominal rate (with send_event, the hal_config event follows); any
  // other rate is asked of the box instead and answered like request_box_rate.
  OSStatus apply_sample_rate(uint32_t rate, bool send_event);
  // Asks the box for a DAW's rate and waits for the switch in the background; '!dat' for a rate other
  // than 48000 or 96000, one the box does not list, or a request the transport refuses.
  OSStatus request_box_rate(uint32_t rate);
  // Changes the IO buffer size (with send_event, the hal_config event follows); 'nope' unless a
  // power of two in 16..2048.
  OSStatus set_buffer_frames(uint32_t frames, bool send_event);
  // Adopts an announced geometry: rates, channel counts, profile, channel names and identity; with
  // notify and a host, announces the changed properties.
  void apply_geometry(const StageboxGeometry& geometry, bool notify);
  // Copies HAL channel name n (1-based) of the input or output table into out; empty when out of range.
  void copy_channel_name(bool input, uint32_t n, char* out, size_t size) const;
  // The rate the box last announced.
  uint32_t box_rate() const { return box_rate_.load(std::memory_order_relaxed); }
  // The supported-rate bits of the last geometry applied.
  uint8_t rate_flags() const { return rate_flags_.load(std::memory_order_relaxed); }
  // DAW rate requests the box did not follow in time.
  uint32_t rate_switch_failures() const { return rate_switch_ ? rate_switch_->failures() : 0; }
  // True while a configuration change is asked of the audio server and not yet performed.
  bool config_change_requested() const { return config_change_requested_.load() != 0; }

  // A client starts IO; the first one starts the device's IO. 'stop' when the transport cannot
  // start (the client stays counted and the next start tries again).
  OSStatus start_client(uint32_t client_id);
  // A client stops IO; after the last one the claim is released at once and IO ends 1.5 s later
  // unless a client starts in between. An unknown client changes nothing.
  void stop_client(uint32_t client_id);
  // Ends the device's IO now (the transport keeps running).
  void stop_io();
  // Drops every client and ends IO now, waiting for a pending delayed stop to go away.
  void force_stop();
  // The number of clients running IO.
  size_t client_count() const;

  // IO thread: fills the interleaved input buffer from the transport; shortfalls are faded and zeroed.
  void read_input(float* buffer, uint32_t frames, double sample_time);
  // IO thread: hands the interleaved mix to the transport and follows the real IO buffer size.
  void write_mix(float* buffer, uint32_t frames, double sample_time);

  // Sends the stagebox_return event datagram; dropped silently when it cannot be sent.
  void send_return_event(ReturnState state, const char* owner);
  // One look at the transport's beacons: follows the box and logs what changed; nothing without a link.
  void follow_beacon(const BeaconFollower& follower, int64_t now_ns);
  // Logs the delay of the first audio datagram after IO start once per arrival; nothing without a link.
  void report_first_audio();
  // Writes the transport's start trace and event dumps to the driver log; nothing without its instruments.
  void dump_diagnostics();

  // True when the transport announced a geometry this device has not checked yet.
  bool geometry_check_due(uint64_t generation) const;
  // Checks an announced geometry with its generation.
  void check_geometry(const StageboxGeometry& geometry, uint64_t generation);
  // Takes the rate a requested configuration change is to apply; 0 when none is pending.
  uint32_t take_pending_rate() { return pending_rate_.exchange(0); }
  // Takes the geometry of a requested configuration change, if one is pending, for the change now running.
  void apply_pending_geometry();
  // IO thread: asks for a geometry check when the transport's generation is new to the device.
  void notice_geometry_generation(uint64_t generation);
  // True when the statistics step has something to report.
  bool statistics_due() const;
  // The statistics step: latency segments for a new buffer stamp, the first-signal samples and,
  // with a read-input sample, the clock, playout, observation, pause and distribution lines and a
  // telemetry publication.
  void report_statistics();
  // Logs the transport's latency mode and where it comes from; nothing without a transport.
  void report_latency_mode();
  // Logs the playout's trims and underruns with the device's own counters; nothing without a transport.
  void report_playout_summary();
  // Logs the observed receive margin and network latency for a read-input sample of frames.
  void report_latency_observation(uint32_t frames, const PlayoutStats& stats);
  // What the two streams hold now, unquantised by what the host was told.
  StreamLatencies current_stream_latencies() const;
  // Control side: keeps the shortest round trip to the box while IO runs, forgets it otherwise.
  void note_round_trip();
  // Logs the percentiles of the transport's and the device's timing histograms and resets them.
  void report_distributions();
  // Logs what the IO thread noted for the control side since the last call.
  void report_io_notices();
  // Raises the four running gap maxima and publishes the device's telemetry snapshot; a page that
  // cannot be opened loses the snapshot (the next publication tries again).
  void publish_telemetry(bool io_active, uint64_t rx_gap_ns = 0, uint64_t tx_gap_ns = 0, uint64_t tx_call_ns = 0,
                         uint64_t callback_gap_ns = 0);
  // Builds the snapshot publish_telemetry would publish, without the running maxima's update.
  void fill_telemetry(TelemetrySnapshot& snapshot, bool io_active) const;
  // The log this device writes to.
  DriverLog& log() const { return *log_; }
  // The steady clock of this device, ns.
  uint64_t steady_now_ns() const { return steady_ns_(); }

  // The lost-box tracking of this device's transport.
  BoxLostTracker& box_lost_tracker() { return box_lost_; }
  StageboxOutputGain& gain() { return gain_; }

  // IO-thread bookkeeping read by the plug-in core and the statistics.
  void count_io_op() { io_ops_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t io_ops() const { return io_ops_.load(std::memory_order_relaxed); }
  LatencyHistogramStore& read_input_durations() { return read_input_durations_; }
  LatencyHistogramStore& write_mix_durations() { return write_mix_durations_; }
  FirstSignalRecord& read_first_signal() { return read_first_signal_; }
  FirstSignalRecord& write_first_signal() { return write_first_signal_; }
  const platform::HostTimebase& timebase() const { return timebase_; }
  void count_timeline_jump() { timeline_jumps_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t timeline_jumps() const { return timeline_jumps_.load(std::memory_order_relaxed); }
  uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
  uint64_t buffer_stamp() const { return buffer_stamp_.load(std::memory_order_relaxed); }
  bool buffer_confirmed() const { return buffer_confirmed_.load(std::memory_order_relaxed) != 0; }
  uint32_t buffer_candidate() const { return buffer_candidate_.load(std::memory_order_relaxed); }
  uint64_t max_write_gap_ns() const { return max_write_gap_ns_.load(std::memory_order_relaxed); }
  bool fade_in_pending() const { return fade_in_pending_.load(std::memory_order_relaxed) != 0; }
  uint32_t io_epoch() const { return io_epoch_.load(std::memory_order_relaxed); }
  uint64_t telemetry_publications() const { return telemetry_publications_.load(std::memory_order_relaxed); }
  uint64_t report_max_ns() const { return report_max_ns_.load(std::memory_order_relaxed); }
  const IoCycleTracker& input_cycles() const { return input_cycles_; }
  const IoCycleTracker& output_cycles() const { return output_cycles_; }

 private:
  void set_strings(const char* name, const char* uid, const char* model_uid);
  void install_link_callbacks();
  void on_interface_bound(uint32_t interface_index);
  void send_event_datagram(const char* text, size_t length);
  uint64_t bump_stop_generation();
  OSStatus start_io_unlocked();
  void stop_io_locked();
  void run_stop_dumps();
  void delayed_stop_main(uint64_t generation);
  void apply_tuning_file(char* summary, size_t size);
  void announce_geometry_change();
  void request_config_change(const StageboxGeometry& geometry, uint32_t rate, uint32_t inputs, uint32_t outputs);
  void write_io_start_reports(bool latency_mode_changed);
  void dump_start_trace();
  void dump_events();
  void stamp_buffer_size();
  void follow_buffer_size(uint32_t frames, double sample_time);

  std::atomic<uint64_t> timeline_jumps_{0};
  std::atomic<uint64_t> underruns_{0};
  std::atomic<uint8_t> buffer_confirm_pending_{0};
  std::atomic<uint32_t> buffer_candidate_{0};
  std::atomic<uint32_t> buffer_stamp_seq_{0};
  std::atomic<uint64_t> last_write_ns_{0};
  std::atomic<uint64_t> max_write_gap_ns_{0};
  LatencyHistogramStore read_input_durations_;
  LatencyHistogramStore write_mix_durations_;
  platform::HostTimebase timebase_{1, 1};
  IoCycleTracker input_cycles_;
  IoCycleTracker output_cycles_;

  const size_t index_;
  const StageboxObjectIds ids_;

  // Guards node_ and the three strings.
  mutable std::mutex identity_lock_;
  std::string node_;
  CFStringRef device_name_ = nullptr;
  CFStringRef device_uid_ = nullptr;
  CFStringRef model_uid_ = nullptr;

  std::atomic<double> nominal_rate_{48000.0};
  std::atomic<uint32_t> box_rate_{48000};
  std::atomic<uint8_t> rate_flags_{0};
  std::unique_ptr<StageboxRateSwitch> rate_switch_;
  std::string tuning_path_;
  // Guards the rate list, the per-rate inputs and the channel names; serialises apply_geometry.
  mutable std::mutex layout_lock_;
  double rate_list_[3] = {48000.0, 96000.0, 0.0};
  size_t rate_count_ = 2;
  uint16_t per_rate_inputs_[6] = {};
  char input_names_[kNameSlots][kNameBytes] = {};
  char output_names_[kNameSlots][kNameBytes] = {};

  std::atomic<uint64_t> geometry_seen_{0};
  std::atomic<uint8_t> geometry_recheck_{0};
  std::atomic<uint8_t> config_change_requested_{0};
  std::atomic<uint32_t> pending_rate_{0};
  std::mutex pending_lock_;  // guards the pending copy and counts
  StageboxGeometry pending_geometry_;
  uint32_t pending_inputs_ = 0;
  uint32_t pending_outputs_ = 0;

  std::atomic<uint32_t> rate_{48000};
  std::atomic<uint32_t> buffer_frames_{256};
  std::atomic<uint32_t> inputs_{18};
  std::atomic<uint32_t> outputs_{14};
  std::atomic<bool> io_running_{false};
  std::atomic<uint64_t> io_ops_{0};

  // Lock order: clients_lock_, then claim_lock_ or dump_lock_ or stop_lock_, then the transport's locks.
  mutable std::mutex clients_lock_;
  std::mutex dump_lock_;
  std::mutex claim_lock_;

  std::atomic<uint64_t> buffer_stamp_{0};
  FirstSignalRecord read_first_signal_;
  FirstSignalRecord write_first_signal_;
  std::atomic<uint8_t> buffer_confirmed_{0};
  std::atomic<uint8_t> stop_dumps_armed_{0};
  std::atomic<uint32_t> io_epoch_{0};
  std::atomic<uint64_t> max_rx_gap_ns_{0};
  std::atomic<uint64_t> max_tx_gap_ns_{0};
  std::atomic<uint64_t> max_tx_call_ns_{0};
  std::atomic<uint64_t> max_callback_gap_ns_{0};
  std::atomic<uint64_t> telemetry_publications_{0};
  std::atomic<uint64_t> report_max_ns_{0};
  DriverShmChannel* telemetry_ = nullptr;  // null: the process-wide writer
  std::atomic<bool> telemetry_failure_said_{false};
  std::atomic<uint64_t> ownership_notices_{0};
  // The stream latencies the host was last told of; guarded by the registry's tick (main queue).
  bool latency_known_ = false;
  uint32_t announced_input_latency_ = 0;
  uint32_t announced_output_latency_ = 0;
  // The shortest round trip to the box since IO started (negative: none); written only by the
  // registry's tick, read by the property getters.
  std::atomic<double> shortest_rtt_us_{-1.0};

  std::unordered_set<uint32_t> clients_;  // guarded by clients_lock_

  std::mutex stop_lock_;
  std::condition_variable stop_cv_;
  std::atomic<uint64_t> stop_generation_{0};
  std::thread stop_thread_;  // guarded by clients_lock_

  std::string box_address_;  // guarded by the base lock
  uint16_t box_port_ = kDefaultBoxPort;
  StageboxOutputGain gain_;
  BoxLostTracker box_lost_;
  std::atomic<uint8_t> fade_in_pending_{0};

  DriverLog* log_;
  std::function<uint64_t()> steady_ns_;
  ICancellableWait* stop_wait_;

  std::unique_ptr<IStageboxTransport> transport_;
  IStageboxBoxLink* link_ = nullptr;
  IStageboxTransportDiagnostics* diagnostics_ = nullptr;
};

}  // namespace kel::driver
