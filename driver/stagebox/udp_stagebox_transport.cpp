#include "driver/stagebox/udp_stagebox_transport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/wire/audio_packetizer.h"
#include "driver/stagebox/stagebox_geometry_rule.h"
#include "driver/stagebox/system_transport_clock.h"
#include "driver/stagebox/udp_stagebox_socket_layer.h"
#include "platform/host_time.h"
#include "platform/net/datagram_send.h"
#include "platform/rt_thread.h"

namespace kel::driver {
namespace {

constexpr const char* kBusyMarker = "занят";

uint32_t parse_ipv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
}

}  // namespace

UdpStageboxTransport::UdpStageboxTransport(std::string box_address, uint16_t box_port, uint16_t local_port,
                                           StageboxTransportCollaborators collaborators)
    : sockets_(collaborators.sockets ? std::move(collaborators.sockets)
                                     : std::make_shared<UdpStageboxSocketLayer>()),
      clock_(collaborators.clock ? std::move(collaborators.clock) : std::make_shared<SystemTransportClock>()),
      beacon_collaborators_(std::move(collaborators.beacon)),
      manual_(collaborators.manual),
      local_port_(local_port),
      tx_staging_(new float[kBlockSamples]()),
      tx_packet_(new float[kBlockSamples]()),
      rx_buffers_(new uint8_t[kRxBatch * kRxBufferBytes]()),
      playout_(StageboxInputPlayout::kDefaultChannels, StageboxInputPlayout::kDefaultPacketFrames,
               StageboxInputPlayout::kDefaultMtu) {
  for (size_t i = 0; i < kRxBatch; ++i) {
    rx_slots_[i].data = rx_buffers_.get() + i * kRxBufferBytes;
    rx_slots_[i].capacity = kRxBufferBytes;
  }
  if (!box_address.empty()) {
    set_box_endpoint(box_address, box_port);
  } else {
    load_box_from_config();
  }
  playout_.configure(StageboxInputPlayout::kDefaultChannels, StageboxInputPlayout::kDefaultPacketFrames,
                     StageboxInputPlayout::kDefaultMtu);
  playout_.tuning().set_box_margin_pair(MarginPair{4, 6});
  tx_ring_.reset_and_release(kDefaultOutputs);
  if (!manual_) notify_thread_ = std::thread(&UdpStageboxTransport::notify_loop, this);
}

UdpStageboxTransport::~UdpStageboxTransport() {
  stop();
  notify_quit_.store(true, std::memory_order_release);
  notify_wake_.wake();
  if (notify_thread_.joinable()) notify_thread_.join();
}

uint16_t& UdpStageboxTransport::default_beacon_port_cell() {
  static uint16_t port = kDefaultBeaconPort;
  return port;
}

uint32_t UdpStageboxTransport::host_uid_for(const std::string& name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  return h != 0 ? h : 1;
}

bool UdpStageboxTransport::send_datagram(int socket, const void* data, size_t length,
                                         const udpseam::Destination& destination, uint32_t source_address,
                                         uint32_t interface_index) {
  if (udpseam::SendToHook hook = udpseam::test_send_to_hook()) {
    bool handled = false;
    const bool result = hook(socket, data, length, &destination, &handled, interface_index);
    if (handled) return result;
  }
  if (length == 0 || data == nullptr || socket == -1) return false;
  if (source_address != 0) {
    const platform::net::SourceSendResult r = platform::net::send_from_source(
        socket, data, length, destination.address, destination.port, source_address);
    if (r == platform::net::SourceSendResult::kSent) return true;
    if (r == platform::net::SourceSendResult::kFailed) return false;
  }
  return platform::net::send_plain(socket, data, length, destination.address, destination.port);
}

// ---- Box addressing ----------------------------------------------------------------------------

void UdpStageboxTransport::set_box_endpoint(const std::string& address, uint16_t port) {
  std::lock_guard<std::mutex> hold(config_lock_);
  box_address_ = address;
  box_port_.store(port, std::memory_order_relaxed);
  resolve_destination_locked(false);
}

void UdpStageboxTransport::load_box_from_config() { load_box_from_config(load_driver_config("")); }

void UdpStageboxTransport::load_box_from_config(const DriverConfig& config) {
  std::lock_guard<std::mutex> hold(config_lock_);
  if (!config.stagebox_ip.empty() && config.stagebox_ip != "auto") {
    box_address_ = config.stagebox_ip;
    auto_address_ = false;
  } else {
    box_address_ = kDefaultBoxAddress;
    auto_address_ = true;
  }
  interface_name_ = config.stagebox_interface;
  if (node_.empty()) node_ = config.stagebox_node;
  resolve_destination_locked(true);
}

void UdpStageboxTransport::set_box_address(const std::string& address) {
  std::lock_guard<std::mutex> hold(config_lock_);
  box_address_ = address;
  resolve_destination_locked(false);
}

void UdpStageboxTransport::set_interface_name(const std::string& name) {
  std::lock_guard<std::mutex> hold(config_lock_);
  interface_name_ = name;
  resolve_destination_locked(true);
}

void UdpStageboxTransport::set_node(const std::string& node) {
  std::lock_guard<std::mutex> hold(config_lock_);
  node_ = node;
}

BoxAddressing UdpStageboxTransport::box_addressing() const {
  std::lock_guard<std::mutex> hold(config_lock_);
  return BoxAddressing{box_address_, box_port_.load(std::memory_order_relaxed), auto_address_, node_,
                       interface_name_};
}

void UdpStageboxTransport::publish_endpoint(uint32_t address) {
  // The receive thread may move the port at any moment (publish_port); retrying keeps its change.
  uint64_t seen = box_endpoint_.load(std::memory_order_acquire);
  if (uint32_t(seen >> 32) != address) box_heard_ns_.store(0, std::memory_order_relaxed);
  for (;;) {
    const uint64_t word = (uint64_t{address} << 32) | box_port_.load(std::memory_order_acquire);
    if (box_endpoint_.compare_exchange_weak(seen, word, std::memory_order_acq_rel)) return;
  }
}

void UdpStageboxTransport::publish_port(uint16_t port) {
  box_port_.store(port, std::memory_order_release);
  uint64_t seen = box_endpoint_.load(std::memory_order_acquire);
  while (!box_endpoint_.compare_exchange_weak(seen, (seen & ~uint64_t{0xFFFF}) | port, std::memory_order_acq_rel)) {
  }
}

void UdpStageboxTransport::resolve_destination_locked(bool force) {
  const uint32_t address = parse_ipv4(box_address_);
  const uint32_t previous = resolved_address_.exchange(address, std::memory_order_acq_rel);
  // Routes and the address probe query the system: a stopped transport leaves them to its start.
  // They are chosen before the new endpoint is published, because the transmit thread claims a box
  // as soon as it sees it, and the status that answers the claim is judged by this host's address
  // toward the box: judged against the old address, the answer would read as a refusal.
  if ((force || previous != address) && running_.load(std::memory_order_acquire) != 0)
    choose_route(address, box_port_.load(std::memory_order_acquire), beacon_interface_.load(std::memory_order_relaxed),
                 interface_name_);
  publish_endpoint(address);
}

void UdpStageboxTransport::choose_route_locked() {
  const uint64_t endpoint = box_endpoint_.load(std::memory_order_acquire);
  choose_route(uint32_t(endpoint >> 32), uint16_t(endpoint), beacon_interface_.load(std::memory_order_relaxed),
               interface_name_);
}

void UdpStageboxTransport::choose_route(uint32_t address, uint16_t port, uint32_t pinned,
                                        const std::string& interface_name) {
  const uint32_t preferred = sockets_->interface_index(interface_name);
  const std::vector<net::Ipv4InterfaceAddress> interfaces =
      address != 0 ? sockets_->up_interfaces() : std::vector<net::Ipv4InterfaceAddress>{};
  const SourceRoute route = choose_source_route(address, interfaces.data(), interfaces.size(), pinned, preferred);
  source_route_.store(route.packed(), std::memory_order_release);
  // Ownership needs this host's real address toward the box, also when the routing table chooses.
  const uint32_t local = route.address != 0 ? route.address : sockets_->local_address_toward(address, port);
  local_address_.store(local, std::memory_order_release);
}

bool UdpStageboxTransport::apply_interface_binding(uint32_t ifindex) {
  InterfaceBoundFn callback;
  {
    std::lock_guard<std::mutex> hold(bind_lock_);
    if (ifindex == bound_interface_.load(std::memory_order_relaxed)) return false;
    const int fd = socket_.load(std::memory_order_acquire);
    if (fd != -1 && !sockets_->bind_to_interface(fd, ifindex)) return false;
    bound_interface_.store(ifindex, std::memory_order_relaxed);
    beacon_interface_.store(ifindex, std::memory_order_relaxed);
    callback = interface_bound_;
  }
  std::string interface_name;
  {
    std::lock_guard<std::mutex> hold(config_lock_);
    interface_name = interface_name_;
  }
  const uint64_t endpoint = box_endpoint_.load(std::memory_order_acquire);
  choose_route(uint32_t(endpoint >> 32), uint16_t(endpoint), ifindex, interface_name);
  if (callback) callback(ifindex);
  return true;
}





void UdpStageboxTransport::set_callbacks(StageboxLinkCallbacks callbacks) {
  if (callbacks.return_changed) {
    set_return_changed([fn = std::move(callbacks.return_changed)](ReturnState state, const std::string& owner) {
      fn(state, owner.c_str());
    });
  } else {
    set_return_changed(nullptr);
  }
  set_interface_bound(std::move(callbacks.interface_bound));
}

StageboxBoxSettings UdpStageboxTransport::box_settings() const {
  std::lock_guard<std::mutex> hold(config_lock_);
  return StageboxBoxSettings{box_address_, auto_address_, node_, interface_name_};
}

bool UdpStageboxTransport::beacon_peers(std::vector<BeaconPeer>* out) const {
  std::lock_guard<std::mutex> hold(beacon_lock_);
  if (!beacon_) return false;
  if (out != nullptr) *out = beacon_->all_peers();
  return true;
}

void UdpStageboxTransport::use_steady_transmit_clock() {
  TransmitClockSource source;
  source.timestamp_mode = 2;
  source.media_time = [](void* self) -> uint64_t {
    return uint64_t(static_cast<UdpStageboxTransport*>(self)->now_ns());
  };
  source.clock_ready = [](void*) { return true; };
  source.context = this;
  set_transmit_clock(source);
}



void UdpStageboxTransport::set_interface_bound(InterfaceBoundFn fn) {
  std::lock_guard<std::mutex> hold(bind_lock_);
  interface_bound_ = std::move(fn);
}

void UdpStageboxTransport::set_return_changed(ReturnChangedFn fn) {
  std::lock_guard<std::mutex> hold(text_lock_);
  return_changed_ = std::move(fn);
}

// ---- Texts -------------------------------------------------------------------------------------

std::string UdpStageboxTransport::last_error() const {
  std::lock_guard<std::mutex> hold(text_lock_);
  return last_error_;
}

void UdpStageboxTransport::set_last_error_locked(const char* text) {
  std::snprintf(last_error_, kLastErrorSize, "%s", text != nullptr ? text : "");
}

void UdpStageboxTransport::set_last_error(const std::string& text) {
  std::lock_guard<std::mutex> hold(text_lock_);
  set_last_error_locked(text.c_str());
}

std::string UdpStageboxTransport::owner_text() const {
  std::lock_guard<std::mutex> hold(text_lock_);
  return owner_text_;
}

void UdpStageboxTransport::deliver_return_notices() {
  ReturnNotice notice;
  while (notices_.pop(notice)) {
    char owner[kOwnerTextSize];
    format_owner_text(notice.owner, owner, sizeof owner);
    ReturnChangedFn callback;
    {
      std::lock_guard<std::mutex> hold(text_lock_);
      owner_text_ = owner;
      if (notice.new_state == ReturnState::Denied) {
        char text[kLastErrorSize];
        format_owner_denied_text(owner, text, sizeof text);
        set_last_error_locked(text);
      } else if (notice.old_state == ReturnState::Denied) {
        set_last_error_locked("");
      }
      callback = return_changed_;
    }
    if (callback) callback(notice.new_state, owner);
  }
}

void UdpStageboxTransport::notify_loop() {
  platform::set_current_thread_name("kel-sbx-notify");
  for (;;) {
    const uint64_t ticket = notify_wake_.ticket();
    deliver_return_notices();
    if (notify_quit_.load(std::memory_order_acquire)) break;
    notify_wake_.wait(ticket, kNotifyIdleWaitNs);
  }
}

// ---- Start and stop ----------------------------------------------------------------------------

uint32_t UdpStageboxTransport::input_count_for(uint32_t rate) const {
  const StageboxGeometry g = geometry_.load();
  if (g.empty()) return kDefaultInputs;
  const int i = StageboxGeometry::rate_index(rate);
  return capped_stagebox_channels(i >= 0 && g.per_rate_inputs[i] != 0 ? g.per_rate_inputs[i] : g.inputs);
}

void UdpStageboxTransport::prepare_start(uint32_t rate, uint32_t buffer_frames) {
  rate_.store(rate, std::memory_order_relaxed);
  playout_.tuning().set_sample_rate(rate);
  start_buffer_frames_.store(buffer_frames, std::memory_order_relaxed);
  diag_.clear_rx_gap_histogram();
  last_rx_arrival_.store(0, std::memory_order_relaxed);
  max_rx_gap_ns_.store(0, std::memory_order_relaxed);
  last_tx_packet_.store(0, std::memory_order_relaxed);
  max_tx_interval_ns_.store(0, std::memory_order_relaxed);

  uint32_t inputs = kDefaultInputs;
  uint32_t outputs = kDefaultOutputs;
  const StageboxGeometry g = geometry_.load();
  if (!g.empty()) {
    const int i = StageboxGeometry::rate_index(rate);
    const bool per_rate = i >= 0 && g.per_rate_inputs[i] != 0;
    const uint32_t in = per_rate ? g.per_rate_inputs[i] : g.inputs;
    const uint32_t out = per_rate ? g.per_rate_outputs[i] : g.outputs;
    // A geometry that knows only the rate (audio came before any status) announces no counts.
    if (in != 0) inputs = capped_stagebox_channels(in);
    if (out != 0) outputs = capped_stagebox_channels(out);
  }
  input_channels_.store(inputs, std::memory_order_relaxed);
  const uint16_t pf = playout_.packet_frames() != 0 ? playout_.packet_frames() : 64;
  playout_.configure(uint16_t(inputs), pf, mtu_.load(std::memory_order_relaxed));
  if (tx_ring_.try_quiesce(kQuiesceTimeoutMs)) {
    tx_ring_.reset_and_release(outputs);
  } else {
    tx_ring_.set_reset_pending();
  }
  diag_.clear_flight_and_coverage();
}

void UdpStageboxTransport::fail_start(std::string error) {
  if (error.find(kBusyMarker) != std::string::npos) {
    error += " Кто держит порт: lsof -nP -iUDP:" + std::to_string(local_port_);
  }
  set_last_error(error);
}

bool UdpStageboxTransport::start(uint32_t rate, uint32_t buffer_frames) {
  std::lock_guard<std::mutex> hold(start_lock_);
  stop_locked();
  bind_retry_.reset();
  prepare_start(rate, buffer_frames);
  std::string error;
  uint16_t bound = 0;
  int fd = -1;
  for (uint32_t attempt = 1; attempt <= BindRetrySchedule::kMaxAttempts; ++attempt) {
    if (attempt > 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(BindRetrySchedule::pause_ms(attempt - 1)));
    }
    std::lock_guard<std::mutex> bind(bind_lock_);
    fd = sockets_->open_data_socket(local_port_, &bound, &error);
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
  const int64_t now = now_ns();
  if (!bind_retry_.due(now)) return StartAttempt::kRetryLater;
  prepare_start(rate, buffer_frames);
  std::string error;
  uint16_t bound = 0;
  int fd;
  {
    std::lock_guard<std::mutex> bind(bind_lock_);
    fd = sockets_->open_data_socket(local_port_, &bound, &error);
  }
  if (fd >= 0) {
    bind_retry_.reset();
    finish_start(fd, bound);
    return StartAttempt::kStarted;
  }
  if (error.find(kBusyMarker) != std::string::npos && bind_retry_.note_busy(now)) {
    set_last_error(error);
    return StartAttempt::kRetryLater;
  }
  bind_retry_.reset();
  fail_start(error);
  return StartAttempt::kFailed;
}

std::string UdpStageboxTransport::direct_host_name() const {
  std::string host = sockets_->host_name();
  if (host.empty()) host = "mac";
  return "direct-" + host + "-" + std::to_string(bound_port_.load(std::memory_order_relaxed));
}

void UdpStageboxTransport::finish_start(int fd, uint16_t bound) {
  bound_port_.store(bound, std::memory_order_relaxed);
  set_last_error("");

  const int configured = beacon_port_.load(std::memory_order_relaxed);
  const uint16_t port = configured >= 0 ? uint16_t(configured) : default_beacon_port_cell();
  const std::string name = direct_host_name();
  bool beacon_failed = false;
  {
    std::lock_guard<std::mutex> hold(beacon_lock_);
    beacon_.reset();
    announce_port_ = port;
    announce_ = encode_beacon_announce(kDirectHostKind, bound, bound, 0, name);
    if (port != 0) {
      beacon_ = std::make_unique<DiscoveryBeacon>(name, kDirectHostKind, 0, bound, beacon_collaborators_);
      beacon_->instance = 0;
      if (!beacon_->start(port)) {
        beacon_.reset();
        beacon_failed = true;
      }
    }
  }
  if (beacon_failed) {
    set_last_error("маячок DirectHost не поднялся (порт " + std::to_string(port) +
                   ") — стейджбокс найдёт это устройство только по --target");
  }

  {
    std::lock_guard<std::mutex> hold(bind_lock_);
    socket_.store(fd, std::memory_order_release);
    const uint32_t bound_if = bound_interface_.load(std::memory_order_relaxed);
    if (bound_if != 0) sockets_->bind_to_interface(fd, bound_if);
  }
  running_.store(1, std::memory_order_release);
  {
    std::lock_guard<std::mutex> hold(config_lock_);
    choose_route_locked();
  }
  const uint32_t uid = host_uid_for(name);
  host_uid_.store(uid, std::memory_order_relaxed);

  const int64_t now = now_ns();
  const bool claiming = claims_.on_start(now);
  first_audio_ms_.store(-1, std::memory_order_relaxed);
  awaiting_first_audio_.store(1, std::memory_order_relaxed);
  state_at_claim_.store(0, std::memory_order_relaxed);
  claim_epoch_.store(now, std::memory_order_relaxed);
  rx_claim_request_.store(0, std::memory_order_relaxed);
  rate_to_send_.store(0, std::memory_order_relaxed);
  for (PendingControl& p : pending_) p.kind = 0;
  claimed_endpoint_.store(0, std::memory_order_relaxed);
  box_heard_ns_.store(0, std::memory_order_relaxed);
  if (claiming) {
    send_direct_beacon();
    send_control(make_claim(uid, bound));
    claimed_endpoint_.store(box_endpoint_.load(std::memory_order_acquire), std::memory_order_release);
  }
  send_control(make_echo_request(echo_.begin_request(now)));
  start_threads();
}

void UdpStageboxTransport::start_threads() {
  if (manual_) return;
  tx_thread_ = std::thread(&UdpStageboxTransport::tx_loop, this);
  rx_thread_ = std::thread(&UdpStageboxTransport::rx_loop, this);
}

void UdpStageboxTransport::stop() {
  std::lock_guard<std::mutex> hold(start_lock_);
  stop_locked();
  bind_retry_.reset();
}

void UdpStageboxTransport::stop_locked() {
  if (running_.exchange(0, std::memory_order_acq_rel) == 0) return;
  {
    std::lock_guard<std::mutex> hold(beacon_lock_);
    beacon_.reset();
  }
  if (claims_.on_stop()) send_control(make_release(host_uid(), bound_port()));
  tx_wake_.wake();
  rx_wake_.wake();
  // The loops end within one wait (at most 20 ms) once running is clear; the socket is closed only
  // after they are gone, so no thread can use its number after the system hands it out again.
  if (tx_thread_.joinable()) tx_thread_.join();
  if (rx_thread_.joinable()) rx_thread_.join();
  {
    std::lock_guard<std::mutex> hold(bind_lock_);
    sockets_->close_socket(socket_.exchange(-1, std::memory_order_acq_rel));
    bound_port_.store(0, std::memory_order_relaxed);
  }
  playout_.reset();
  reset_tx_ring();
  diag_.clear_flight_and_coverage();
  rate_tracker_.reset();
}

bool UdpStageboxTransport::send_written_output(uint64_t timeout_ns) {
  if (running_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> hold(tx_flush_lock_);
  // The transmit thread answers with the first turn that drains after reading this request; the
  // wake ends its nap or wait, so that turn comes at once rather than when the next write is due.
  const uint64_t request = tx_flush_requests_.fetch_add(1, std::memory_order_acq_rel) + 1;
  tx_wake_.wake();
  const uint64_t deadline = platform::monotonic_ns() + timeout_ns;
  for (;;) {
    const uint64_t ticket = tx_flush_wake_.ticket();
    if (tx_flush_answered_.load(std::memory_order_acquire) >= request) return true;
    const uint64_t now = platform::monotonic_ns();
    if (now >= deadline || running_.load(std::memory_order_acquire) == 0) return false;
    tx_flush_wake_.wait(ticket, deadline - now);
  }
}

// ---- Rate, geometry and claims -----------------------------------------------------------------

void UdpStageboxTransport::set_sample_rate(uint32_t rate) {
  const uint32_t previous = rate_.exchange(rate, std::memory_order_relaxed);
  playout_.tuning().set_sample_rate(rate);
  const uint32_t count = input_count_for(rate);
  if (count != 0 && (count != input_channels_.load(std::memory_order_relaxed) || count != playout_.channels())) {
    input_channels_.store(count, std::memory_order_relaxed);
    const uint16_t pf = playout_.packet_frames() != 0 ? playout_.packet_frames() : 64;
    playout_.configure(uint16_t(count), pf, mtu_.load(std::memory_order_relaxed));
  }
  if (previous == rate && !tx_ring_.reset_pending()) return;
  playout_.reset();
  reset_tx_ring();
}

void UdpStageboxTransport::reset_tx_ring() {
  if (tx_ring_.try_quiesce(kQuiesceTimeoutMs)) {
    tx_ring_.reset_and_release(tx_ring_.channels());
  } else {
    tx_ring_.set_reset_pending();
  }
}

void UdpStageboxTransport::set_output_channels(uint32_t n) {
  if (n == 0 || n == tx_ring_.channels()) return;
  if (tx_ring_.try_quiesce(kQuiesceTimeoutMs)) tx_ring_.reset_and_release(n);
}

void UdpStageboxTransport::apply_geometry(const StageboxGeometry& g) {
  if (g.inputs == 0 && g.outputs == 0 && g.rate == 0) return;
  StageboxGeometry::ChannelCounts counts = g.counts_for_rate(g.rate);
  counts.inputs = uint16_t(capped_stagebox_channels(counts.inputs));
  counts.outputs = uint16_t(capped_stagebox_channels(counts.outputs));
  if (counts.inputs != 0 &&
      (counts.inputs != input_channels_.load(std::memory_order_relaxed) || counts.inputs != playout_.channels())) {
    input_channels_.store(counts.inputs, std::memory_order_relaxed);
    const uint16_t pf = playout_.packet_frames() != 0 ? playout_.packet_frames() : 64;
    playout_.configure(counts.inputs, pf, mtu_.load(std::memory_order_relaxed));
  }
  set_output_channels(counts.outputs);
  if (tx_ring_.reset_pending()) reset_tx_ring();
}

bool UdpStageboxTransport::request_sample_rate(uint32_t rate) {
  switch (claims_.request_rate(rate, now_ns())) {
    case RateRequestOutcome::Rejected:
    case RateRequestOutcome::Denied:
      return false;
    case RateRequestOutcome::SendNow:
      send_direct_beacon();
      send_control(make_rate_request(rate));
      return true;
    case RateRequestOutcome::Queued:
      signal_tx();
      return true;
  }
  return false;
}

void UdpStageboxTransport::set_claim(bool on) {
  const int64_t now = now_ns();
  if (on) {
    if (!claims_.claiming()) diag_.clear_histograms();
    if (!claims_.set_claim(true, now)) return;
    box_heard_ns_.store(0, std::memory_order_relaxed);  // the box goes quiet only once heard in this claim
    first_audio_ms_.store(-1, std::memory_order_relaxed);
    state_at_claim_.store(uint8_t(claims_.return_state()), std::memory_order_relaxed);
    claim_epoch_.store(now, std::memory_order_relaxed);
    awaiting_first_audio_.store(1, std::memory_order_relaxed);
    signal_tx();
    rx_resync_request_.store(1, std::memory_order_release);
    rx_drain_request_.store(1, std::memory_order_release);
    rx_wake_.wake();
    last_tx_packet_.store(0, std::memory_order_relaxed);
    max_tx_interval_ns_.store(0, std::memory_order_relaxed);
    max_tx_packet_ns_.store(0, std::memory_order_relaxed);
    return;
  }
  if (claims_.set_claim(false, now)) signal_tx();
}

bool UdpStageboxTransport::take_first_audio(int32_t* first_audio_ms, ReturnState* state_at_claim) {
  const int32_t ms = first_audio_ms_.load(std::memory_order_relaxed);
  if (ms == -1) return false;
  if (awaiting_first_audio_.exchange(1) != 0) return false;
  if (first_audio_ms != nullptr) *first_audio_ms = ms;
  if (state_at_claim != nullptr) *state_at_claim = ReturnState(state_at_claim_.load(std::memory_order_relaxed));
  return true;
}

// ---- Control sends -----------------------------------------------------------------------------

bool UdpStageboxTransport::send_to_box(const void* data, size_t length) {
  const int fd = socket_.load(std::memory_order_acquire);
  const uint64_t endpoint = box_endpoint_.load(std::memory_order_acquire);
  const uint32_t address = uint32_t(endpoint >> 32);
  const uint16_t port = uint16_t(endpoint);
  if (fd == -1 || address == 0 || port == 0) return false;
  const SourceRoute route = SourceRoute::unpack(source_route_.load(std::memory_order_acquire));
  return send_datagram(fd, data, length, udpseam::Destination{address, port}, route.address, route.ifindex);
}

void UdpStageboxTransport::send_control(const ControlDatagram& record) {
  const uint64_t endpoint = box_endpoint_.load(std::memory_order_acquire);
  if (socket_.load(std::memory_order_acquire) == -1 || uint32_t(endpoint >> 32) == 0 || uint16_t(endpoint) == 0) {
    return;
  }
  uint8_t bytes[kControlDatagramSize];
  write_control(record, bytes);
  for (uint32_t attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (send_to_box(bytes, sizeof bytes)) return;
    std::this_thread::sleep_for(std::chrono::microseconds(kControlRetryPauseUs));
  }
}

void UdpStageboxTransport::send_direct_beacon() {
  BeaconDatagram announce;
  uint16_t port;
  {
    std::lock_guard<std::mutex> hold(beacon_lock_);
    announce = announce_;
    port = announce_port_;
  }
  const int fd = socket_.load(std::memory_order_acquire);
  const uint32_t address = uint32_t(box_endpoint_.load(std::memory_order_acquire) >> 32);
  if (port == 0 || fd == -1 || address == 0) return;
  const SourceRoute route = SourceRoute::unpack(source_route_.load(std::memory_order_acquire));
  send_datagram(fd, announce.data(), announce.size(), udpseam::Destination{address, port}, route.address,
                route.ifindex);
}

std::vector<BeaconPeer> UdpStageboxTransport::beacon_peers() const {
  std::lock_guard<std::mutex> hold(beacon_lock_);
  return beacon_ ? beacon_->all_peers() : std::vector<BeaconPeer>{};
}

// ---- Getters -----------------------------------------------------------------------------------

void UdpStageboxTransport::set_packet_frames(uint32_t frames) {
  packet_frames_.store(frames != 0 ? frames : kDefaultPacketFrames, std::memory_order_relaxed);
}

uint32_t UdpStageboxTransport::transmit_target_frames() const {
  // The transmit thread sends as soon as a packet's frames are queued: what an IO cycle leaves over
  // waits for the cycles that complete its packet.
  const uint32_t packet = packet_frames();
  const uint32_t cycle = host_buffer_frames_.load(std::memory_order_relaxed);
  if (cycle == 0 || packet == 0) return packet;
  const uint32_t rest = cycle % packet;
  if (rest == 0) return 0;
  return (packet - rest + cycle - 1) / cycle * cycle;
}

void UdpStageboxTransport::set_clock_correction_tuning(double ring_gain_ppb, double ring_max_ppb, double rate_hold) {
  ring_gain_ppb_.store(ring_gain_ppb, std::memory_order_relaxed);
  ring_max_ppb_.store(ring_max_ppb, std::memory_order_relaxed);
  rate_hold_.store(rate_hold, std::memory_order_relaxed);
}

void UdpStageboxTransport::set_transmit_clock(const TransmitClockSource& source) {
  {
    std::lock_guard<std::mutex> hold(clock_lock_);
    clock_source_.store(source);
  }
  signal_tx();
}

TransmitClockSource UdpStageboxTransport::clock_source() const { return clock_source_.load(); }

double UdpStageboxTransport::clock_correction_ppb() const {
  const double a = rate_tracker_.domain_usable() ? rate_tracker_.domain_ppb() * rate_hold_.load() : 0.0;
  double b = 0.0;
  if (playout_.ring_level_valid()) {
    double e = (playout_.ring_level() - double(playout_.ring_setpoint())) * ring_gain_ppb_.load();
    double i = playout_.ring_integral_ppb();
    if (!std::isfinite(e)) e = 0.0;
    if (!std::isfinite(i)) i = 0.0;
    const double limit = ring_max_ppb_.load();
    b = std::clamp(e + i, -limit, limit);
  }
  return a + b;
}

bool UdpStageboxTransport::clock_correction_valid() const {
  return rate_tracker_.domain_usable() || playout_.ring_level_valid();
}

uint16_t UdpStageboxTransport::latency_mode() const {
  if (playout_.tuning().file_mode()) return uint16_t(0x200 | latency_mode_file_.load(std::memory_order_relaxed));
  switch (box_latency_mode_.load(std::memory_order_relaxed)) {
    case 2:
      return 0x101;
    case 1:
      return 0x100;
    default:
      return 0;
  }
}

PlayoutMargin UdpStageboxTransport::playout_margin(uint32_t host_frames) const {
  const PlayoutTuning& tuning = playout_.tuning();
  const uint32_t pf = playout_.packet_frames() != 0 ? playout_.packet_frames() : 64;
  uint32_t q = std::max(host_frames, pf);
  if (tuning.sample_rate() >= 88200) q = std::max<uint32_t>(q, 32);
  uint32_t h = tuning.fw_margin_half_quanta();
  if (h == 0) {
    h = tuning.file_mode() ? tuning.margin_pair(PlayoutTuning::kFilePair).initial_half_quanta
                           : (box_latency_mode_.load(std::memory_order_relaxed) == 2 ? 3u : 4u);
  }
  return PlayoutMargin{q, uint32_t(uint64_t(h) * q / 2)};
}

PlayoutStats UdpStageboxTransport::playout_stats() const {
  const PlayoutCounters& c = playout_.counters();
  PlayoutStats s;
  s.trims = PlayoutCounters::get(c.drift_trims);
  s.crossfades = PlayoutCounters::get(c.drift_crossfades);
  s.flushes = PlayoutCounters::get(c.drift_flushes);
  s.underrun_rebases = PlayoutCounters::get(c.underrun_rebases);
  s.margin_growths = PlayoutCounters::get(c.margin_growths);
  s.start_alignments = PlayoutCounters::get(c.start_alignments);
  s.frames_skipped = PlayoutCounters::get(c.host_skipped_frames_playout);
  s.ring_level = float(playout_.ring_level());
  s.held_level = float(playout_.held_level());
  s.setpoint = playout_.ring_setpoint();
  s.packet_frames = playout_.packet_frames();
  return s;
}

size_t UdpStageboxTransport::read_frames(float* dst, size_t frames, uint32_t channels) {
  if (running_.load(std::memory_order_acquire) == 0) return 0;
  read_phase_.note_read(now_ns());
  return playout_.read_frames(dst, frames, channels);
}

// ---- Dumps -------------------------------------------------------------------------------------

void UdpStageboxTransport::dump_events(size_t device_index, DumpSink sink) {
  TransportDumpInputs inputs;
  inputs.io_events = &playout_.io_events();
  inputs.playout_generation = playout_.configure_generation();
  inputs.playout_fill_frames = playout_.fill_frames();
  inputs.quiesce_timeouts = tx_ring_.quiesce_timeouts();
  inputs.reconfigure_dropped_frames = tx_ring_.reconfigure_dropped_frames();
  inputs.encode_errors = encode_errors();
  inputs.slice_drops = slice_drops();
  inputs.frame_drops = frame_drops();
  diag_.dump_events(device_index, sink, inputs);
  say_capture_mismatch(device_index, sink);
}

void UdpStageboxTransport::say_capture_mismatch(size_t device_index, DumpSink sink) {
  const uint64_t rejects = mismatch_rejects_.load(std::memory_order_relaxed);
  const uint64_t fresh = rejects - mismatch_rejects_seen_;
  mismatch_rejects_seen_ = rejects;
  if (fresh == 0) {
    mismatch_said_ = false;
    return;
  }
  if (mismatch_said_) return;
  mismatch_said_ = true;
  char line[256];
  std::snprintf(line, sizeof line,
                "Stagebox#%zu: коробка шлёт захват на %u каналов, а объявляет %u — входы молчат (отброшено "
                "датаграмм: %llu)",
                device_index, unsigned(mismatch_channels_.load(std::memory_order_relaxed)),
                unsigned(input_channels_.load(std::memory_order_relaxed)), static_cast<unsigned long long>(rejects));
  sink(line);
}

void UdpStageboxTransport::dump_start_trace(size_t device_index, DumpSink sink) {
  std::lock_guard<std::mutex> hold(diag_.diagnostics_lock());
  std::vector<StartTraceRecord> records;
  if (playout_.take_start_trace(records)) {
    StageboxTransportDiagnostics::format_start_trace(records.data(), records.size(), device_index, sink);
  }
}

}  // namespace kel::driver
