/*
 * Runs one stagebox link from opening its socket to joining its threads. A start publishes the
 * settings, sizes the input playout and output ring from the known geometry, binds the port,
 * announces the host and then launches the transmit and receive loops; a stop undoes this in
 * reverse, closing the socket after the joins. Start and stop share one lock, while the loops read
 * settings through a seqlock and watch one running flag. Rate, geometry and claim changes go to
 * the parts directly, and the IO side reads received audio from the playout.
 */
#include "driver/stagebox/udp_stagebox_transport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "common/config/driver_config.h"
#include "driver/stagebox/stagebox_geometry_rule.h"
#include "driver/stagebox/system_transport_clock.h"
#include "driver/stagebox/udp_stagebox_socket_layer.h"

namespace kel::driver {
namespace {

// The only sign of a busy port that reaches this class is this word inside the error text. A
// replacement socket layer must use it too, or its busy port counts as a final failure at the
// first attempt.
constexpr const char* kBusyMarker = "занят";

}  // namespace

// Members are built in the header's declaration order, not the order of this list, so a part may
// be used only by parts declared after it. The diagnostics base is built before them all and must
// not read them during construction.
UdpStageboxTransport::UdpStageboxTransport(std::string box_address, uint16_t box_port, uint16_t local_port,
                                           StageboxTransportCollaborators collaborators)
    : TransportDiagnosticsView(TransportParts{settings_, link_, claims_, sender_, receiver_, playout_, instruments_}),
      sockets_(collaborators.sockets ? std::move(collaborators.sockets)
                                     : std::make_shared<UdpStageboxSocketLayer>()),
      clock_(collaborators.clock ? std::move(collaborators.clock) : std::make_shared<SystemTransportClock>()),
      manual_(collaborators.manual),
      link_(sockets_, std::move(collaborators.beacon), local_port, claims_, running_),
      playout_(StageboxInputPlayout::kDefaultChannels, StageboxInputPlayout::kDefaultPacketFrames,
               StageboxInputPlayout::kDefaultMtu),
      sender_(*clock_, settings_, link_, claims_, instruments_, running_),
      receiver_(*sockets_, *clock_, settings_, link_, claims_, sender_, playout_, instruments_, running_) {
  if (!box_address.empty()) {
    link_.set_box_endpoint(box_address, box_port);
  } else {
    link_.load_box_from_config(load_driver_config(""));
  }
  playout_.configure(StageboxInputPlayout::kDefaultChannels, StageboxInputPlayout::kDefaultPacketFrames,
                     StageboxInputPlayout::kDefaultMtu);
  playout_.tuning().set_box_margin_pair(MarginPair::for_mode(false));
  // Started last, when the parts its callbacks may reach are configured. In manual mode the owner
  // delivers the notices.
  if (!manual_) link_.start_notifier();
}

UdpStageboxTransport::~UdpStageboxTransport() {
  stop();
  // The notifier calls the device back, which may reach any part: it ends before they go.
  link_.stop_notifier();
}

// ---- Start and stop ----------------------------------------------------------------------------

uint32_t UdpStageboxTransport::input_count_for(uint32_t rate) const {
  // Without a geometry the default of 18 applies. A rate outside the table (negative index) or one
  // with a zero input count falls back to the geometry's general count, and the result is capped.
  const StageboxGeometry g = receiver_.geometry();
  if (g.empty()) return kDefaultInputs;
  const int i = StageboxGeometry::rate_index(rate);
  return capped_stagebox_channels(i >= 0 && g.per_rate_inputs[i] != 0 ? g.per_rate_inputs[i] : g.inputs);
}

void UdpStageboxTransport::configure_inputs(uint32_t count) {
  const TransportSettings now = settings_.load();
  // Zero is ignored. Both places are compared, because settings and playout can disagree, and then
  // the playout still has to be configured again.
  if (count == 0 || (count == now.input_channels && count == playout_.channels())) return;
  settings_.update([count](TransportSettings& s) { s.input_channels = count; });
  const uint16_t pf = playout_.packet_frames() != 0 ? playout_.packet_frames() : 64;
  playout_.configure(uint16_t(count), pf, now.mtu);
}

// Runs before the socket opens and the loops start, so a failed start also leaves the new rate and
// channel counts in the settings.
void UdpStageboxTransport::prepare_start(uint32_t rate, uint32_t /*buffer_frames*/) {
  settings_.update([rate](TransportSettings& s) { s.rate = rate; });
  playout_.tuning().set_sample_rate(rate);
  instruments_.clear_rx_gap_histogram();
  receiver_.forget_gaps();
  sender_.forget_intervals();

  uint32_t inputs = kDefaultInputs;
  uint32_t outputs = StageboxSender::kDefaultOutputs;
  const StageboxGeometry g = receiver_.geometry();
  if (!g.empty()) {
    const int i = StageboxGeometry::rate_index(rate);
    // The input count alone decides whether the per-rate row is used, and outputs follow the same
    // choice. With per-rate inputs 0 and outputs 8, both counts come from the general fields; a
    // count that is still zero keeps its default.
    const bool per_rate = i >= 0 && g.per_rate_inputs[i] != 0;
    const uint32_t in = per_rate ? g.per_rate_inputs[i] : g.inputs;
    const uint32_t out = per_rate ? g.per_rate_outputs[i] : g.outputs;
    // A geometry that knows only the rate (audio came before any status) announces no counts.
    if (in != 0) inputs = capped_stagebox_channels(in);
    if (out != 0) outputs = capped_stagebox_channels(out);
  }
  uint16_t mtu = 0;
  settings_.update([&](TransportSettings& s) {
    s.input_channels = inputs;
    mtu = s.mtu;
  });
  // Keeps the packet size the playout already has; 64 frames stand in when it has none.
  const uint16_t pf = playout_.packet_frames() != 0 ? playout_.packet_frames() : 64;
  playout_.configure(uint16_t(inputs), pf, mtu);
  sender_.reset_ring(outputs);
  instruments_.clear_flight_and_coverage();
}

// The command for finding the port's holder is added only to busy-port errors.
void UdpStageboxTransport::fail_start(std::string error) {
  if (error.find(kBusyMarker) != std::string::npos) {
    error += " Кто держит порт: lsof -nP -iUDP:" + std::to_string(link_.local_port());
  }
  link_.set_last_error(error);
}

bool UdpStageboxTransport::start(uint32_t rate, uint32_t buffer_frames) {
  std::lock_guard<std::mutex> hold(start_lock_);
  stop_locked();
  // This blocking start counts its own attempts, so a schedule left by try_start() is dropped.
  bind_retry_.reset();
  prepare_start(rate, buffer_frames);
  std::string error;
  uint16_t bound = 0;
  int fd = -1;
  // The first attempt has no pause, and the second waits pause_ms(1). An error without the busy
  // marker ends the loop at once. The lock is held throughout, so stop() from another thread waits
  // for the loop to finish.
  for (uint32_t attempt = 1; attempt <= BindRetrySchedule::kMaxAttempts; ++attempt) {
    if (attempt > 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(BindRetrySchedule::pause_ms(attempt - 1)));
    }
    fd = link_.open_socket(&bound, &error);
    if (fd >= 0 || error.find(kBusyMarker) == std::string::npos) break;
  }
  if (fd < 0) {
    fail_start(error);
    return false;
  }
  finish_start(fd, bound);
  return true;
}

StartAttempt UdpStageboxTransport::try_start(uint32_t rate, uint32_t buffer_frames) {
  std::lock_guard<std::mutex> hold(start_lock_);
  if (running_.load(std::memory_order_acquire) != 0) stop_locked();
  const int64_t now = clock_->steady_ns();
  // An early call returns before any setting changes, though a transport that was running has
  // already been stopped.
  if (!bind_retry_.due(now)) return StartAttempt::kRetryLater;
  prepare_start(rate, buffer_frames);
  std::string error;
  uint16_t bound = 0;
  const int fd = link_.open_socket(&bound, &error);
  if (fd >= 0) {
    bind_retry_.reset();
    finish_start(fd, bound);
    return StartAttempt::kStarted;
  }
  // note_busy() is reached only for a busy port and returns false once the attempts are used up.
  // Then, as for other errors, the schedule is reset, so the next call begins a new series.
  if (error.find(kBusyMarker) != std::string::npos && bind_retry_.note_busy(now)) {
    link_.set_last_error(error);
    return StartAttempt::kRetryLater;
  }
  bind_retry_.reset();
  fail_start(error);
  return StartAttempt::kFailed;
}

void UdpStageboxTransport::finish_start(int fd, uint16_t bound) {
  link_.install_socket(fd, bound);
  link_.set_last_error("");
  link_.start_beacon(bound);
  // Set before the threads are created, since their loops end when they find it clear.
  running_.store(1, std::memory_order_release);
  link_.choose_route_now();

  const int64_t now = clock_->steady_ns();
  const uint32_t uid = UdpBoxLink::host_uid_for(link_.direct_host_name());
  const bool claiming = claims_.on_start(now, uid);
  sender_.on_start();
  // The beacon precedes the claim, and the endpoint is recorded after the claim is handed to the
  // link. The echo request below goes out with or without a claim.
  if (claiming) {
    link_.send_direct_beacon();
    link_.send_control(make_claim(uid, bound));
    claims_.note_claimed(link_.path().endpoint());
  }
  link_.send_control(make_echo_request(claims_.echo().begin_request(now)));
  if (manual_) return;
  tx_thread_ = std::thread(&StageboxSender::run, &sender_);
  rx_thread_ = std::thread(&StageboxReceiver::run, &receiver_);
}

void UdpStageboxTransport::stop() {
  std::lock_guard<std::mutex> hold(start_lock_);
  stop_locked();
  bind_retry_.reset();
}

void UdpStageboxTransport::stop_locked() {
  // The exchange lets one caller do the teardown; stopping a stopped transport does nothing, which
  // start() relies on.
  if (running_.exchange(0, std::memory_order_acq_rel) == 0) return;
  link_.stop_beacon();
  // The release needs the socket, so it is handed over before close_socket() below.
  if (claims_.state().on_stop()) link_.send_control(make_release(claims_.host_uid(), link_.bound_port()));
  sender_.wake();
  receiver_.wake();
  // The loops end within one wait (at most 20 ms) once running is clear; the socket is closed only
  // after they are gone, so no thread can use its number after the system hands it out again.
  if (tx_thread_.joinable()) tx_thread_.join();
  // In manual mode no thread was started, so neither is joinable and both joins are skipped.
  if (rx_thread_.joinable()) rx_thread_.join();
  link_.close_socket();
  playout_.reset();
  sender_.reset_ring();
  instruments_.clear_flight_and_coverage();
  receiver_.rate_tracker().reset();
}

// ---- Rate, geometry and claims -----------------------------------------------------------------

void UdpStageboxTransport::set_sample_rate(uint32_t rate) {
  uint32_t previous = 0;
  settings_.update([&](TransportSettings& s) {
    previous = s.rate;
    s.rate = rate;
  });
  playout_.tuning().set_sample_rate(rate);
  configure_inputs(input_count_for(rate));
  // An unchanged rate keeps the buffered audio unless the ring is already waiting for a reset.
  if (previous == rate && !sender_.ring().reset_pending()) return;
  playout_.reset();
  sender_.reset_ring();
}

void UdpStageboxTransport::apply_geometry(const StageboxGeometry& g) {
  // A geometry with no counts and no rate tells nothing, so the current channels stay.
  if (g.inputs == 0 && g.outputs == 0 && g.rate == 0) return;
  StageboxGeometry::ChannelCounts counts = g.counts_for_rate(g.rate);
  configure_inputs(capped_stagebox_channels(counts.inputs));
  sender_.set_output_channels(capped_stagebox_channels(counts.outputs));
  // The ring is emptied only when a reset is pending, so repeating a geometry need not drop queued
  // output.
  if (sender_.ring().reset_pending()) sender_.reset_ring();
}

// True means the request was sent or queued, not that the box has changed its rate.
bool UdpStageboxTransport::request_sample_rate(uint32_t rate) {
  switch (claims_.state().request_rate(rate, clock_->steady_ns())) {
    case RateRequestOutcome::Rejected:
    case RateRequestOutcome::Denied:
      return false;
    case RateRequestOutcome::SendNow:
      link_.send_direct_beacon();
      link_.send_control(make_rate_request(rate));
      return true;
    case RateRequestOutcome::Queued:
      sender_.wake();
      return true;
  }
  return false;
}

void UdpStageboxTransport::set_claim(bool on) {
  const int64_t now = clock_->steady_ns();
  if (on) {
    // Tested before begin_claim() changes the state, so repeating a claim keeps the histograms.
    if (!claims_.state().claiming()) instruments_.clear_histograms();
    if (!claims_.begin_claim(now)) return;
    sender_.wake();
    receiver_.on_claim();
    sender_.forget_intervals();
    // The value is discarded; the call is made only for its effect on the sender.
    sender_.take_max_packet_ns();
    return;
  }
  if (claims_.state().set_claim(false, now)) sender_.wake();
}

// ---- IO thread and clock -----------------------------------------------------------------------

size_t UdpStageboxTransport::read_frames(float* dst, size_t frames, uint32_t channels) {
  // When stopped, returns 0 and leaves dst untouched.
  if (running_.load(std::memory_order_acquire) == 0) return 0;
  receiver_.note_read(clock_->steady_ns());
  return playout_.read_frames(dst, frames, channels);
}

void UdpStageboxTransport::use_steady_transmit_clock() {
  TransmitClockSource source;
  source.timestamp_mode = 2;
  source.media_time = [](void* clock) -> uint64_t {
    return uint64_t(static_cast<const ITransportClock*>(clock)->steady_ns());
  };
  source.clock_ready = [](void*) { return true; };
  // The callback casts this pointer back to the same interface type. The sender does not own it;
  // clock_ is declared before sender_ and so outlives it.
  source.context = const_cast<ITransportClock*>(clock_.get());
  sender_.set_transmit_clock(source);
}

// Adds a rate part and a ring-level part; one that is not available counts as 0. With 1000 ppb at
// hold 0.5, level 70, setpoint 64, gain 10, integral 20 and limit 50, the ring part is 60 + 20 =
// 80, clamped to 50, and the result is 550. The limit does not bound the rate part.
double UdpStageboxTransport::clock_correction_ppb() const {
  const TransportSettings s = settings_.load();
  const StageboxRateTracker& rates = receiver_.rate_tracker();
  const double a = rates.domain_usable() ? rates.domain_ppb() * s.rate_hold : 0.0;
  double b = 0.0;
  if (playout_.ring_level_valid()) {
    double e = (playout_.ring_level() - double(playout_.ring_setpoint())) * s.ring_gain_ppb;
    double i = playout_.ring_integral_ppb();
    // Replaced before the clamp, because std::clamp would let a NaN through into the correction.
    if (!std::isfinite(e)) e = 0.0;
    if (!std::isfinite(i)) i = 0.0;
    b = std::clamp(e + i, -s.ring_max_ppb, s.ring_max_ppb);
  }
  return a + b;
}

// False means neither part contributes, and clock_correction_ppb() then returns 0.
bool UdpStageboxTransport::clock_correction_valid() const {
  return receiver_.rate_tracker().domain_usable() || playout_.ring_level_valid();
}

}  // namespace kel::driver
