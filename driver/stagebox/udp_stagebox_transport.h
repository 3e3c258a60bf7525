#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrency/seqlock.h"
#include "common/discovery/discovery_beacon.h"
#include "driver/stagebox/bind_retry_schedule.h"
#include "driver/stagebox/claim_keeper.h"
#include "driver/stagebox/i_stagebox_box_link.h"
#include "driver/stagebox/i_stagebox_socket_layer.h"
#include "driver/stagebox/i_stagebox_transport.h"
#include "driver/stagebox/i_transport_clock.h"
#include "driver/stagebox/stagebox_input_playout.h"
#include "driver/stagebox/stagebox_receiver.h"
#include "driver/stagebox/stagebox_sender.h"
#include "driver/stagebox/stagebox_transport_diagnostics.h"
#include "driver/stagebox/transmit_clock_source.h"
#include "driver/stagebox/transport_diagnostics_view.h"
#include "driver/stagebox/transport_settings.h"
#include "driver/stagebox/udp_box_link.h"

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
  bool manual = false;  // no threads: the owner drives the sender's, the receiver's and the notices' turns
};

// The UDP link of one stagebox device to its box, put together from its parts: the link (addressing,
// socket, route, beacon, texts, notifier), the claim keeper, the sender (owned by the real-time
// transmit thread), the receiver (owned by the real-time receive thread) and the input playout the
// IO thread reads. It starts and stops the threads in order and applies the control side's settings,
// which the threads read as one published value. The instruments are read through
// TransportDiagnosticsView. All buffers are allocated by the constructor.
class alignas(64) UdpStageboxTransport final : public IStageboxTransport,
                                                public IStageboxBoxLink,
                                                public TransportDiagnosticsView {
 public:
  static constexpr uint32_t kDefaultInputs = 18;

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
  std::string last_error() const override { return link_.last_error(); }
  bool request_sample_rate(uint32_t rate) override;
  void set_sample_rate(uint32_t rate) override;
  void set_packet_frames(uint32_t frames) override { sender_.set_packet_frames(frames); }
  uint32_t packet_frames() const override { return sender_.packet_frames(); }
  uint32_t transmit_target_frames() const override { return sender_.target_frames(); }
  void set_host_buffer_frames(uint32_t frames) override { sender_.set_host_buffer_frames(frames); }
  void set_output_gain(StageboxOutputGain* gain) override { sender_.set_output_gain(gain); }
  void set_claim(bool on) override;
  bool send_written_output(uint64_t timeout_ns) override { return sender_.flush(timeout_ns); }
  void arm_start_trace() override { playout_.arm_start_trace(); }
  size_t read_frames(float* dst, size_t frames, uint32_t channels) override;
  size_t write_frames(float* src, size_t frames, uint32_t channels) override {
    return sender_.write(src, frames, channels);
  }
  void note_input_gap(uint32_t frames) override { playout_.note_input_gap(frames); }
  void fill_output_gap(uint32_t frames, uint32_t channels) override { sender_.fill_gap(frames, channels); }
  void note_io_cycle_frames(uint32_t frames) override { playout_.note_io_cycle_frames(frames); }
  double clock_correction_ppb() const override;
  bool clock_correction_valid() const override;
  StageboxGeometry geometry() const override { return receiver_.geometry(); }
  uint64_t geometry_generation() const override { return receiver_.geometry_generation(); }
  void apply_geometry(const StageboxGeometry& geometry) override;
  ReturnState return_state() const override { return claims_.state().return_state(); }

  // IStageboxBoxLink.
  void set_callbacks(StageboxLinkCallbacks callbacks) override { link_.set_callbacks(std::move(callbacks)); }
  void set_node(const std::string& node) override { link_.set_node(node); }
  void set_interface_name(const std::string& name) override { link_.set_interface_name(name); }
  StageboxBoxSettings box_settings() const override { return link_.box_settings(); }
  void adopt_box_address(const std::string& address) override { link_.set_box_address(address); }
  bool beacon_peers(std::vector<BeaconPeer>* out) const override { return link_.beacon_peers(out); }
  bool bind_to_interface(uint32_t interface_index) override { return link_.apply_interface_binding(interface_index); }
  bool take_first_audio(int32_t* first_audio_ms, ReturnState* state_at_claim) override {
    return claims_.take_first_audio(first_audio_ms, state_at_claim);
  }
  uint16_t bound_port() const override { return link_.bound_port(); }
  // Stamps audio with the transport's steady clock (mode 2, no readiness test) and wakes the sender.
  void use_steady_transmit_clock() override;
  void enable_flight_recorders() override { instruments_.enable_flight_recorders(); }
  bool start_without_waiting(uint32_t rate, uint32_t buffer_frames) override {
    return try_start(rate, buffer_frames) == StartAttempt::kStarted;
  }

  // Starts without blocking: at most one bind attempt per call, following the busy-port schedule;
  // kRetryLater while the port is busy and attempts remain (last_error() holds the bind text),
  // kFailed when they are used up or the socket cannot be made.
  StartAttempt try_start(uint32_t rate, uint32_t buffer_frames);

  // The settings the threads read, as last published.
  TransportSettings settings() const { return settings_.load(); }
  // Changes the tuning part of the settings (mtu, latency mode of the tuning file, clock correction)
  // with fn(TransportSettings&); the rate and channel counts follow set_sample_rate and the geometry.
  template <typename Fn>
  void tune(Fn&& fn) {
    settings_.update(fn);
  }

  // The parts.
  UdpBoxLink& link() { return link_; }
  const UdpBoxLink& link() const { return link_; }
  ClaimKeeper& claims() { return claims_; }
  const ClaimKeeper& claims() const { return claims_; }
  StageboxSender& sender() { return sender_; }
  const StageboxSender& sender() const { return sender_; }
  StageboxReceiver& receiver() { return receiver_; }
  const StageboxReceiver& receiver() const { return receiver_; }
  StageboxInputPlayout& playout() { return playout_; }
  const StageboxInputPlayout& playout() const { return playout_; }
  StageboxTransportDiagnostics& instruments() { return instruments_; }

 private:
  void stop_locked();
  void prepare_start(uint32_t rate, uint32_t buffer_frames);
  void finish_start(int fd, uint16_t bound_port);
  void fail_start(std::string error);
  // The input channels the box's geometry gives for rate (the default before any geometry).
  uint32_t input_count_for(uint32_t rate) const;
  // Makes count the input channel count when it differs from the settings' or the playout's.
  void configure_inputs(uint32_t count);

  std::shared_ptr<IStageboxSocketLayer> sockets_;
  std::shared_ptr<const ITransportClock> clock_;
  const bool manual_;

  std::atomic<uint8_t> running_{0};
  kel::Seqlock<TransportSettings> settings_;
  // Start and stop are serialised; the busy-port schedule of try_start lives under this lock.
  std::mutex start_lock_;
  BindRetrySchedule bind_retry_;

  StageboxTransportDiagnostics instruments_;
  ClaimKeeper claims_;
  UdpBoxLink link_;
  StageboxInputPlayout playout_;
  StageboxSender sender_;
  StageboxReceiver receiver_;
  std::thread tx_thread_;
  std::thread rx_thread_;
};

}  // namespace kel::driver
