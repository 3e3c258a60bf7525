/*
 * Brings the bridge up and down and keeps the state its threads share. start() stores the
 * configuration, prepares buffers, starts the beacon and IPC port, opens the sockets and only then
 * sets running_ and starts the threads; stop() clears running_, joins them and sends the goodbye
 * before the sockets close. Objects the audio side reaches through atomic pointers are unpublished
 * first and then released with the help of the reader count audio_readers_. The configuration,
 * server endpoint, clients, channel names and jitter buffer each have their own mutex, while
 * status and telemetry are put together from atomics and short locked copies.
 */
#include "driver/bridge/network_bridge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/discovery/discovery_beacon.h"
#include "common/text/utf8_repair.h"
#include "common/wire/audio_packetizer.h"
#include "driver/bridge/bridge_datagram_width.h"
#include "driver/bridge/client_ranking.h"
#include "driver/bridge/cluster_summary.h"
#include "driver/bridge/driver_ipc_server.h"
#include "driver/bridge/hal_shm_transport.h"
#include "driver/bridge/ipc_command_action.h"
#include "driver/bridge/jitter_buffer.h"
#include "driver/bridge/node_identity.h"
#include "driver/bridge/node_name.h"
#include "driver/bridge/node_status_builder.h"
#include "driver/bridge/ptp_sync.h"
#include "driver/bridge/rx_depth_file.h"
#include "driver/bridge/send_window.h"
#include "driver/bridge/server_locality.h"
#include "driver/bridge/target_choice.h"
#include "driver/bridge/udp_bridge_socket_layer.h"
#include "driver/core/driver_log.h"
#include "platform/host_time.h"

namespace kel::driver {
namespace {

// Address and port share one word so that a single atomic load yields a matching pair. The port
// takes bits 0 to 15 and the address bits 16 to 47.
uint64_t pack_endpoint(const BridgeEndpoint& e) { return (uint64_t(e.address) << 16) | e.port; }

BridgeEndpoint unpack_endpoint(uint64_t v) { return BridgeEndpoint{uint32_t(v >> 16), uint16_t(v)}; }

// An empty rx_depth_path leaves the choice of file to the default argument of
// read_rx_depth_value().
int read_depth(DriverLog& log, const NetworkBridgeCollaborators& c, const char* key, int fallback) {
  return c.rx_depth_path.empty() ? read_rx_depth_value(log, key, fallback)
                                 : read_rx_depth_value(log, key, fallback, c.rx_depth_path);
}

}  // namespace

NetworkBridge::ResamplerState::ResamplerState(uint32_t channel_count)
    : channels(channel_count),
      tx(channel_count),
      rx(channel_count),
      scratch(size_t(channel_count) * kScratchFramesPerChannel, 0.0f) {}

// A socket layer or clock missing from the collaborators is replaced by the UDP layer or the
// monotonic clock, so sockets_ and clock_ can be used without a check.
NetworkBridge::NetworkBridge(DriverLog& log, NetworkBridgeCollaborators collaborators)
    : log_(log),
      collab_(std::move(collaborators)),
      sockets_(collab_.sockets ? collab_.sockets : std::make_shared<UdpBridgeSocketLayer>()),
      clock_(collab_.clock ? collab_.clock : std::function<uint64_t()>(platform::monotonic_ns)),
      ptp_starter_(std::make_unique<PtpStarter>(log_, collab_.ptp)),
      send_work_(new float[kSendScratchSamples]()),
      send_resampled_(new float[kSendScratchSamples]()),
      rx_buffer_(new uint8_t[kReceiveBatch * kReceiveBufferBytes]()),
      rx_guarded_(new float[kReceiveBlockSamples]()),
      rx_jump_gate_(JitterBuffer::kResyncDistance) {
  rx_target_ms_.store(uint32_t(read_depth(log_, collab_, "rx_target_ms", 1)), std::memory_order_relaxed);
  rx_trim_ms_.store(uint32_t(read_depth(log_, collab_, "rx_trim_ms", 3)), std::memory_order_relaxed);
  for (auto& h : hot_channels_) h.store(0, std::memory_order_relaxed);
  for (size_t i = 0; i < kReceiveBatch; ++i) {
    // Slot i points at its own stretch of rx_buffer_, so the datagrams of a batch do not overlap.
    // Whoever replaces the buffer has to set these pointers again.
    rx_slots_[i].data = rx_buffer_.get() + i * kReceiveBufferBytes;
    rx_slots_[i].capacity = kReceiveBufferBytes;
  }
}

// stop() comes first because it joins the threads that use the objects released after it. The
// audio side is not one of those threads, hence the longer wait of free_audio_objects(true).
NetworkBridge::~NetworkBridge() {
  stop();
  free_audio_objects(true);
  {
    std::lock_guard<std::mutex> lock(jitter_mutex_);
    jitter_.reset();
  }
  ipc_server_.reset();
  beacon_.reset();
  ptp_starter_.reset();
}

// ---------------------------------------------------------------------------------------------
// Start trace

void NetworkBridge::set_trace(const std::string& text) {
  std::lock_guard<std::mutex> lock(trace_mutex_);
  start_trace_ = text;
}

void NetworkBridge::append_trace(const std::string& text) {
  std::lock_guard<std::mutex> lock(trace_mutex_);
  start_trace_ += text;
}

std::string NetworkBridge::start_trace() const {
  std::lock_guard<std::mutex> lock(trace_mutex_);
  return start_trace_;
}

void NetworkBridge::mark_stage(const char* name) {
  const uint64_t now = now_ns();
  // A clock reading before the start counts as 0 instead of wrapping, and parts of a millisecond
  // are cut: 2,500,000 ns give 2.
  const uint64_t ms = now > start_time_ns_ ? (now - start_time_ns_) / 1'000'000ull : 0;
  char text[96];
  std::snprintf(text, sizeof text, "%s=%llums ", name, static_cast<unsigned long long>(ms));
  append_trace(text);
}

void NetworkBridge::mark_failure(const char* name) {
  // Taken before anything else, because the calls made by mark_stage() may overwrite errno.
  const int err = errno;
  mark_stage(name);
  char text[160];
  std::snprintf(text, sizeof text, "ОТКАЗ errno=%d (%s)", err, std::strerror(err));
  append_trace(text);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

BridgeConfig NetworkBridge::config() const {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return config_;
}

BridgeEndpoint NetworkBridge::load_server() const {
  return unpack_endpoint(server_endpoint_.load(std::memory_order_acquire));
}

BridgeEndpoint NetworkBridge::server_endpoint() const { return load_server(); }

// The caller holds server_mutex_. The word itself is atomic, but a change of one half is a load,
// an edit and a store, and another writer in between would be lost. The release store pairs with
// the acquire load in load_server().
void NetworkBridge::store_server_locked(const BridgeEndpoint& endpoint) {
  server_endpoint_.store(pack_endpoint(endpoint), std::memory_order_release);
}

bool NetworkBridge::beacon_running() const { return beacon_ != nullptr && beacon_->is_running(); }

bool NetworkBridge::has_jitter_buffer() const {
  std::lock_guard<std::mutex> lock(jitter_mutex_);
  return jitter_ != nullptr;
}

void NetworkBridge::choose_node_identity() {
  const NodeName name = node_name_for_host(system_host_name());
  node_name_ = name.node_name;
  const std::string path = collab_.node_uid_path.empty() ? node_uid_path() : collab_.node_uid_path;
  NodeIdentityInputs inputs;
  inputs.persisted_uid = load_or_create_node_uid(path);
  inputs.host_name = name.host_name;
  const NodeIdentity identity = resolve_node_identity(inputs);
  node_uid_ = identity.uid;
  uid_source_ = identity.source;
  // Made anew on each start(), unlike the uid above, which is kept in a file between runs.
  instance_id_ = new_instance_id();
}

// Returns false with the reason in the start trace. A call while running changes only the trace
// and start_time_ns_. Otherwise the state comes first, then the services and sockets, and the
// threads last, so that each step finds what it reads already in place.
bool NetworkBridge::start(const BridgeConfig& config) {
  start_time_ns_ = now_ns();
  set_trace("");
  if (running()) {
    set_trace("уже запущен");
    return false;
  }

  // A server left running by a failed start must not read what this start replaces.
  if (ipc_server_) ipc_server_->stop();

  const uint32_t channels_per = bridge_channels_per_datagram(config.mtu, config.block_frames);
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    config_ = config;
    config_.channels_per_datagram = channels_per;
  }
  {
    std::lock_guard<std::mutex> lock(server_mutex_);
    store_server_locked(BridgeEndpoint{parse_server_address(config.server_ip), config.server_port});
  }
  server_address_given_.store(config.server_address_given, std::memory_order_relaxed);
  // Kept apart from the endpoint so that a reset command can bring the port back after a set_port.
  configured_server_port_.store(config.server_port, std::memory_order_relaxed);
  local_port_.store(config.local_port, std::memory_order_relaxed);
  sample_rate_.store(config.sample_rate, std::memory_order_relaxed);
  block_frames_.store(config.block_frames, std::memory_order_relaxed);
  mtu_.store(config.mtu, std::memory_order_relaxed);

  channel_count_.store(config.channels, std::memory_order_relaxed);
  channels_per_datagram_.store(channels_per, std::memory_order_relaxed);
  assembler_.configure(BlockGeometry{uint16_t(config.channels), uint16_t(channels_per), uint16_t(config.block_frames)});
  for (uint32_t i = 0; i < std::min<uint32_t>(config.channels, 256); ++i)
    hot_channels_[i].store(1, std::memory_order_relaxed);

  // Room for at least 256 channels means that a later set_channel_count() up to that number fits
  // without a new buffer. With 2 channels and 64 frames this is 256 x 64 = 16384 samples. The
  // buffers only grow here, so a restart with a smaller configuration keeps them.
  const size_t block_capacity = size_t(std::max<uint32_t>(config.channels, 256)) * config.block_frames;
  if (block_capacity > tx_block_capacity_) {
    tx_block_.reset(new float[block_capacity]());
    tx_block_capacity_ = block_capacity;
  }
  // A block goes out in at most one datagram per channel.
  const size_t datagrams = std::max<uint32_t>(config.channels, 256);
  // Samples plus one header for each possible datagram: 16384 samples take 65536 bytes, and 256
  // headers come on top.
  const size_t datagram_bytes = block_capacity * sizeof(float) + datagrams * kAudioHeaderSize;
  if (datagram_bytes > tx_datagram_bytes_) {
    tx_datagrams_.reset(new uint8_t[datagram_bytes]());
    tx_datagram_bytes_ = datagram_bytes;
  }
  if (datagrams > tx_outgoing_capacity_) {
    tx_outgoing_.reset(new platform::net::OutgoingDatagram[datagrams]());
    tx_outgoing_capacity_ = datagrams;
  }
  // The stream starts over: the sequence counts from 0 again, and the rate windows must not
  // measure across the pause since the last run.
  last_block_hash_ = 0;
  tx_ring_.reset();
  rx_ring_.reset();
  sequence_.store(0, std::memory_order_relaxed);
  window_start_ns_ = 0;
  window_frames_ = 0;
  production_window_start_ns_.store(0, std::memory_order_relaxed);
  production_window_frames_.store(0, std::memory_order_relaxed);

  uint32_t depth = config.jitter_depth;
  // A depth of 0 leaves the choice to the bridge. Up to 64 jitter frames it takes 2 slots, or 1
  // when PTP is locked; above that it takes 5. The lock is read before ensure_ptp_started() below,
  // so only a follower that is already active can shorten the buffer.
  if (depth == 0) {
    if (config.jitter_frames <= 64) {
      kel::PtpSync* ptp = active_ptp();
      depth = 2 - ((ptp != nullptr && ptp->locked.load(std::memory_order_relaxed)) ? 1 : 0);
    } else {
      depth = 5;
    }
  }
  jitter_depth_.store(depth, std::memory_order_relaxed);
  {
    // Guards the pointer as well as the contents, since the receive thread writes into the buffer
    // under the same mutex.
    std::lock_guard<std::mutex> lock(jitter_mutex_);
    jitter_ = std::make_unique<JitterBuffer>(config.channels, config.jitter_frames, depth);
  }
  rebuild_resampler(config.channels);

  if (shm_.load(std::memory_order_acquire) != nullptr) {
    // A transport left from earlier is unpublished before the wait, so no new reader can pick it
    // up. If a reader is still inside after 100 ms, shm_owner_ goes on holding the object.
    kel::HALShmTransport* old = shm_.exchange(nullptr, std::memory_order_acq_rel);
    (void)old;
    if (wait_for_audio_readers(100'000'000ull) && shm_owner_) {
      shm_owner_->cleanup();
      shm_owner_.reset();
    }
  }

  classify_server_locality();
  ensure_ptp_started();
  // Has to precede the beacon, which takes node_name_ and instance_id_, and the first status,
  // which carries the name and uid.
  choose_node_identity();

  if (config.beacon_port != 0 && collab_.announce) {
    auto beacon = std::make_unique<kel::DiscoveryBeacon>(node_name_, 2, 0, 0);
    beacon->instance = instance_id_;
    // The old beacon goes before the new one starts, so the two do not run side by side. When the
    // start fails beacon_ stays null, which is why its users test it.
    beacon_.reset();
    if (beacon->start(config.beacon_port)) beacon_ = std::move(beacon);
    mark_stage("beacon");
  }

  if (collab_.serve_ipc) {
    // Once started, the server's thread may call handle_ipc_command() and collect_telemetry() at
    // any moment. What they read, such as beacon_ and the jitter depth, is therefore set up above
    // this point.
    ipc_server_ = std::make_unique<DriverIpcServer>(*this);
    if (!ipc_server_->start(collab_.ipc_port)) {
      // The bridge runs without its IPC port; say so, since the panel and the tool then see nothing.
      log().logf("[KelvaneBridge] IPC port %u not served: %s", unsigned(collab_.ipc_port),
                 ipc_server_->last_error().c_str());
    }
  }
  mark_stage("ipc");

  // The beacon, the IPC port and PTP may be running by now, so each failure from here on goes
  // through undo_failed_start() before it returns.
  if (!sockets_->open_send()) {
    mark_failure("send_socket");
    undo_failed_start();
    return false;
  }
  mark_stage("send_sock");
  expected_source_.store(load_server().address, std::memory_order_relaxed);
  last_target_data_ns_.store(0, std::memory_order_relaxed);
  last_switch_ns_.store(0, std::memory_order_relaxed);

  if (!sockets_->open_receive()) {
    mark_failure("recv_socket");
    undo_failed_start();
    return false;
  }
  mark_stage("recv_sock");
  // Asking for port 0 lets the system pick one, so the port in use is kept in bound_port_ apart
  // from the configured local_port_.
  uint16_t bound = config.local_port;
  if (!sockets_->bind_receive(config.local_port, &bound)) {
    mark_failure("bind");
    append_trace(" порт=" + std::to_string(config.local_port));
    undo_failed_start();
    return false;
  }
  bound_port_.store(bound, std::memory_order_relaxed);
  mark_stage("bind");

  // For a server on this machine the sockets stay untied, because tying them to a wired interface
  // can cut off the loopback path.
  if (!server_is_local()) {
    const std::string name = sockets_->pick_interface();
    if (!name.empty()) sockets_->bind_to_interface(name);
  }
  sockets_->configure_streaming();

  mark_stage("готов");
  rx_state_.store(kRxReceiving, std::memory_order_relaxed);
  // Set before the threads exist, because clearing it is how stop() tells them to end. The release
  // store also publishes the setup above to whoever reads it with acquire.
  running_.store(true, std::memory_order_release);

  const uint32_t budget = uint32_t(read_depth(log_, collab_, "net_thread_budget_us", 900));
  target_checked_ = false;
  // Sent from this thread while the service thread does not exist yet, so status_builder_ has one
  // user at a time.
  send_status(false);
  start_threads(budget);
  return true;
}

// Stops the services but keeps their objects, which the next start() replaces. The IPC server
// stops before the beacon because its telemetry reply reads the beacon's peers. running_ was not
// set yet, so there is no thread to join and no goodbye to send.
void NetworkBridge::undo_failed_start() {
  sockets_->close();
  if (ipc_server_) ipc_server_->stop();
  ptp_starter_->stop();
  if (beacon_) beacon_->stop();
}

void NetworkBridge::start_threads(uint32_t budget_us) {
  if (!collab_.threads) {
    const uint64_t now = now_ns();
    // Without threads of its own the bridge still needs these times: starting them at now makes an
    // idle period count from the start and not from time 0.
    rx_last_audio_ns_ = now;
    rx_last_interrupt_check_ns_ = now;
    rx_idle_ = false;
    return;
  }
  tx_thread_ = std::thread([this, budget_us] { tx_thread_main(budget_us); });
  rx_thread_ = std::thread([this, budget_us] { rx_thread_main(budget_us); });
  service_thread_ = std::thread([this] { service_thread_main(); });
}

void NetworkBridge::join_threads() {
  // The sleepers are woken first, or each join would last until the thread's own wait ran out. The
  // caller has already cleared running_, so a woken thread can see that it should end. The
  // joinable() tests cover a bridge without threads and a repeated stop().
  tx_wake_.wake();
  service_wake_.signal();
  if (tx_thread_.joinable()) tx_thread_.join();
  if (rx_thread_.joinable()) rx_thread_.join();
  if (service_thread_.joinable()) service_thread_.join();
}

// Can be called on a bridge that is not running: the steps below then find little to do, and no
// goodbye is sent. running_ is cleared before the threads are woken and joined, and the sockets
// stay open until the goodbye has gone out through them.
void NetworkBridge::stop() {
  // The goodbye is the last status: it goes out once no thread that sends statuses runs.
  const bool say_goodbye = running();
  running_.store(false, std::memory_order_release);
  if (ipc_server_) ipc_server_->stop();
  if (shm_.load(std::memory_order_acquire) != nullptr || shm_owner_) {
    // Unpublished first, then waited for: a reader that comes later finds null, and the wait
    // covers those already inside. After a time-out the owner keeps the object, and a later stop()
    // or start() can try again.
    shm_.store(nullptr, std::memory_order_release);
    if (wait_for_audio_readers(100'000'000ull) && shm_owner_) {
      shm_owner_->cleanup();
      shm_owner_.reset();
    }
  }
  join_threads();
  if (say_goodbye && sockets_->send_open()) send_status(true);
  sockets_->close();
  bound_port_.store(0, std::memory_order_relaxed);
  ptp_starter_->stop();
  if (beacon_) beacon_->stop();
  rx_state_.store(kRxStopped, std::memory_order_relaxed);
  free_audio_objects(false);
}

// True as soon as no audio reader is inside, false once timeout_ns has passed. The answer is of
// use only after the object's pointer has been swapped out, since new readers could otherwise
// enter right after the check. It reads the platform clock and not clock_, so a test clock that
// stands still cannot make it spin forever.
bool NetworkBridge::wait_for_audio_readers(uint64_t timeout_ns) const {
  const uint64_t deadline = platform::monotonic_ns() + timeout_ns;
  while (audio_readers_.load(std::memory_order_seq_cst) != 0) {
    if (platform::monotonic_ns() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Takes the resampler away from the audio side and frees it once no reader is inside. With wait
// set, as in the destructor, it allows a full second and also cleans up the shared memory;
// otherwise it allows 100 ms, and after a time-out the states stay on the retired list for a later
// call.
void NetworkBridge::free_audio_objects(bool wait) {
  std::lock_guard<std::mutex> lock(resampler_mutex_);
  // The swap and the reader count use the same sequentially consistent order. A reader that counts
  // itself in that way before loading the pointer is therefore either seen by the wait below or
  // finds null.
  ResamplerState* old = resampler_.exchange(nullptr, std::memory_order_seq_cst);
  (void)old;
  if (resampler_owner_) resampler_retired_.push_back(std::move(resampler_owner_));
  if (wait_for_audio_readers(wait ? 1'000'000'000ull : 100'000'000ull)) resampler_retired_.clear();
  if (wait && shm_owner_) {
    shm_owner_->cleanup();
    shm_owner_.reset();
  }
}

void NetworkBridge::rebuild_resampler(uint32_t channels) {
  // Built before the lock is taken, so the allocations do not hold up others who need
  // resampler_mutex_.
  auto state = std::make_unique<ResamplerState>(channels);
  std::lock_guard<std::mutex> lock(resampler_mutex_);
  resampler_.store(state.get(), std::memory_order_seq_cst);
  // The new state is already published here; the old one is retired instead of freed because a
  // reader may still be working with it. Nothing waits for that reader: the release is merely put
  // off to a later rebuild or to free_audio_objects().
  if (resampler_owner_) resampler_retired_.push_back(std::move(resampler_owner_));
  resampler_owner_ = std::move(state);
  // A reader that entered before the swap may still hold a retired state; once none is inside,
  // no reader can reach one.
  if (audio_readers_.load(std::memory_order_seq_cst) == 0) resampler_retired_.clear();
}

size_t NetworkBridge::retired_resampler_states() const {
  std::lock_guard<std::mutex> lock(resampler_mutex_);
  return resampler_retired_.size();
}

uint32_t NetworkBridge::resampler_channels() const {
  std::lock_guard<std::mutex> lock(resampler_mutex_);
  return resampler_owner_ ? resampler_owner_->channels : 0;
}

// Swaps the transport in three steps: unpublish the old one, wait for its readers, publish the new
// one. If the wait times out, the new transport is destroyed on return, and the old one stays
// owned but is no longer reachable through shm_.
void NetworkBridge::attach_shm_transport(std::unique_ptr<kel::HALShmTransport> transport) {
  shm_.store(nullptr, std::memory_order_seq_cst);
  if (!wait_for_audio_readers(100'000'000ull)) return;
  if (shm_owner_) shm_owner_->cleanup();
  shm_owner_ = std::move(transport);
  shm_.store(shm_owner_.get(), std::memory_order_release);
}

void NetworkBridge::set_channel_count(uint32_t channels) {
  const uint32_t previous = channel_count_.exchange(channels, std::memory_order_relaxed);
  BridgeConfig c;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    config_.channels = channels;
    config_.channels_per_datagram = bridge_channels_per_datagram(config_.mtu, config_.block_frames);
    // A copy, so that config_mutex_ is free again before the jitter and resampler locks are taken.
    c = config_;
  }
  channels_per_datagram_.store(c.channels_per_datagram, std::memory_order_relaxed);
  mark_status_dirty();
  // An unchanged count ends here, because a rebuild would throw away the blocks the jitter buffer
  // holds and the resampler's state.
  if (channels == previous) return;
  // rebuild_resampler() takes resampler_mutex_ while this lock is held, so code that needs both
  // must take them in this order or risk a deadlock. The new buffer is not primed: the next block
  // received starts its sequence.
  std::lock_guard<std::mutex> lock(jitter_mutex_);
  if (jitter_) jitter_ = std::make_unique<JitterBuffer>(channels, c.jitter_frames, jitter_depth());
  rebuild_resampler(channels);
}

// ---------------------------------------------------------------------------------------------
// Clients and names

void NetworkBridge::add_client(int32_t pid, const std::string& name, uint32_t client_id) {
  std::lock_guard<std::mutex> l(client_mutex_);
  for (auto& c : clients_) {
    // The pid is the key, so a second call for a process updates its entry instead of adding
    // another.
    if (c.pid != pid) continue;
    if (c.name == name && c.client_id == client_id) return;
    c.name = name;
    // An id of 0 does not overwrite an id that is already known.
    if (client_id != 0) c.client_id = client_id;
    mark_status_dirty();
    return;
  }
  // A full list ignores newcomers without an error; known processes can still be updated above.
  if (clients_.size() >= kMaxClients) return;
  clients_.push_back(BridgeClient{name, pid, client_id, false});
  mark_status_dirty();
}

void NetworkBridge::remove_client(int32_t pid) {
  std::lock_guard<std::mutex> l(client_mutex_);
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->pid != pid) continue;
    // add_client() keeps one entry per pid, so the search can end here, and it has to, as the
    // erase invalidates the iterator.
    clients_.erase(it);
    mark_status_dirty();
    return;
  }
}

std::vector<BridgeClient> NetworkBridge::clients() const {
  std::lock_guard<std::mutex> l(client_mutex_);
  return clients_;
}

std::vector<BridgeClient> NetworkBridge::rank_clients(size_t n) const {
  std::lock_guard<std::mutex> l(client_mutex_);
  return kel::driver::rank_clients(clients_, n);
}

bool NetworkBridge::set_client_io_running(uint32_t client_id, bool running) {
  std::lock_guard<std::mutex> l(client_mutex_);
  for (auto& c : clients_) {
    // An entry already in the wanted state is passed over, so the result is true only when
    // something changed. A repeated call returns false and causes no new status.
    if (c.client_id != client_id || c.io_running == running) continue;
    c.io_running = running;
    mark_status_dirty();
    return true;
  }
  return false;
}

bool NetworkBridge::any_client_io_running() const {
  std::lock_guard<std::mutex> l(client_mutex_);
  for (const auto& c : clients_)
    if (c.io_running) return true;
  return false;
}

std::string NetworkBridge::channel_name(uint32_t element, bool input) const {
  // Elements count from 1, and element 1 is stored at index 0. Without this check element 0 would
  // wrap to a huge index.
  if (element < 1 || element > kChannelNames) return {};
  std::lock_guard<std::mutex> l(channel_name_mutex_);
  return input ? input_names_[element - 1] : output_names_[element - 1];
}

void NetworkBridge::set_channel_name(uint32_t element, bool input, const std::string& name) {
  if (element < 1 || element > kChannelNames) return;
  // The audio server can only show whole, valid characters: names are cleaned before they are kept.
  std::string cleaned = clean_network_text(name, kChannelNameBytes);
  std::lock_guard<std::mutex> l(channel_name_mutex_);
  std::string& slot = (input ? input_names_ : output_names_)[element - 1];
  // Compared after cleaning, so two raw names that clean to the same text count as no change and
  // leave names_generation_ as it was.
  if (slot == cleaned) return;
  slot = std::move(cleaned);
  names_generation_.fetch_add(1, std::memory_order_relaxed);
}

void NetworkBridge::store_channel_name(uint32_t channel, bool input, const uint8_t* name, size_t length) {
  if (channel == 0 || channel > kChannelNames || name == nullptr) return;
  // The name field need not end in a NUL, so the scan also stops at the length given, and at 48
  // bytes in any case.
  const size_t limit = std::min<size_t>(length, 48);
  size_t n = 0;
  while (n < limit && name[n] != 0) ++n;
  set_channel_name(channel, input, std::string(reinterpret_cast<const char*>(name), n));
}

void NetworkBridge::set_hal_callback(std::function<void(uint32_t, uint32_t)> callback) {
  std::lock_guard<std::mutex> lock(hal_callback_mutex_);
  hal_callback_ = std::move(callback);
}

uint8_t NetworkBridge::hot_channel(size_t channel) const {
  return channel < hot_channels_.size() ? hot_channels_[channel].load(std::memory_order_relaxed) : 0;
}

bool NetworkBridge::set_hot_channel(size_t channel, uint8_t value) {
  if (channel >= hot_channels_.size()) return false;
  // The exchange makes the test and the store one step, so of two threads setting the same new
  // value only one is told that it changed.
  return hot_channels_[channel].exchange(value, std::memory_order_relaxed) != value;
}

PublishedSendWindow::Snapshot NetworkBridge::applied_window() const {
  return PublishedSendWindow::Snapshot{applied_window_word_.load(std::memory_order_relaxed),
                                       applied_window_valid_.load(std::memory_order_relaxed)};
}

// ---------------------------------------------------------------------------------------------
// Status, IPC and telemetry

NodeStatusDatagram NetworkBridge::build_status(bool goodbye) {
  // The builder gets a pointer to plain bytes, so the atomics are copied into a local array that
  // lives until build() has returned.
  std::array<uint8_t, 256> hot{};
  for (size_t i = 0; i < hot.size(); ++i) hot[i] = hot_channels_[i].load(std::memory_order_relaxed);
  const SendWindow applied = SendWindow::from_word(applied_window_word_.load(std::memory_order_relaxed));

  NodeStatusInputs in;
  in.pull_count = pulls_.load(std::memory_order_relaxed);
  in.node_name = node_name_;
  in.hot_channels = hot.data();
  in.channel_count = channel_count();
  in.window_first = applied.first;
  in.window_last = applied.last;
  in.server_tag = applied.server_tag;
  in.receive_port = local_port_.load(std::memory_order_relaxed);
  in.rx_target_ms = rx_target_ms();
  in.verifier_active = verifier_.enabled();
  in.verifier_locked = verifier_.locked();
  in.verifier_channel = verifier_.channel();
  in.verifier_compared = verifier_.compared();
  in.verifier_mismatched = verifier_.errors();
  in.verifier_relocks = verifier_.relocks();
  in.verifier_last_realignment = verifier_.last_slip();
  in.verifier_total_realignment = verifier_.total_slip();
  in.node_uid = node_uid_;
  in.uid_source = uid_source_;

  // Held until build() has returned, because the inputs point straight into clients_ and an added
  // or removed client could move its storage.
  std::lock_guard<std::mutex> lock(client_mutex_);
  in.clients = clients_.data();
  in.client_count = clients_.size();
  return status_builder_.build(in, goodbye);
}

void NetworkBridge::send_status(bool goodbye) {
  if (sockets_->send_open()) {
    const auto bytes = node_status_bytes(build_status(goodbye));
    (void)sockets_->send_to(bytes.data(), bytes.size(), load_server());
  }
  // Updated even when the send failed or the socket was closed, so neither the time nor the dirty
  // flag asks for the same status again at once.
  last_status_ns_.store(now_ns(), std::memory_order_relaxed);
  clear_status_dirty();
}

void NetworkBridge::handle_ipc_command(const std::string& command) {
  const IpcCommandAction action = parse_ipc_command_action(command);
  // Texts such as "test_tone" and "routing" hold neither set_port nor reset, so they end here
  // without effect.
  if (action.kind == IpcCommandAction::Kind::kNone) return;
  // Covers the load and the store together, so a new server written in between is not overwritten
  // with the old address. Only the port changes: set_port 9000 keeps the address, and a reset
  // restores the configured port.
  std::lock_guard<std::mutex> lock(server_mutex_);
  BridgeEndpoint e = load_server();
  e.port = action.kind == IpcCommandAction::Kind::kSetPort ? action.port
                                                           : configured_server_port_.load(std::memory_order_relaxed);
  store_server_locked(e);
}

// Called on the IPC server's thread while the bridge's other threads go on working, so the figures
// come from atomics or from copies made under a lock.
DriverTelemetry NetworkBridge::collect_telemetry() {
  const BridgeCounters k = counters();
  DriverTelemetry t;
  t.tx_packets = k.tx_packets;
  t.rx_packets = k.rx_packets;
  t.underruns = k.rx_underruns + k.tx_underruns;
  t.overruns = k.overruns;
  t.send_errors = k.send_errors;
  t.tx_peak = k.tx_peak;
  t.push_peak = k.push_peak;
  t.foreign_datagrams = k.foreign_datagrams;
  t.stray_datagrams = k.rx_stray_datagrams;
  t.non_finite_samples = k.rx_non_finite_samples;
  t.limited_samples = k.rx_limited_samples;
  t.channels = channel_count();
  t.frames_per_packet = block_frames_.load(std::memory_order_relaxed);
  BridgeEndpoint e;
  {
    std::lock_guard<std::mutex> lock(server_mutex_);
    e = load_server();
  }
  t.server_ip = dotted_quad(e.address);
  t.server_port = e.port;
  kel::PtpSync* ptp = active_ptp();
  t.ptp_synced = ptp != nullptr && ptp->locked.load(std::memory_order_relaxed);
  // Nanoseconds to milliseconds: an offset of 1,500,000 ns reads as 1.5. Without a PTP follower it
  // is 0, which ptp_synced tells apart from a true zero offset.
  t.ptp_drift_ms = ptp != nullptr ? ptp->offset_ns.load(std::memory_order_relaxed) * 0.000001 : 0.0;
  const RateEstimate r = rate_estimate();
  t.domain_rate_ppb = r.rate_ppb;
  t.domain_rate_usable = r.usable;
  t.rate_raw_ppb = r.raw_ppb;
  t.rate_spread = r.spread;
  t.rate_jitter_ns = r.jitter_ns;
  t.rate_points = r.points;
  t.jitter_buffer_size = jitter_depth();
  t.timeline_steps = collab_.timeline_steps ? collab_.timeline_steps() : 0;
  if (beacon_) t.cluster = cluster_summary(beacon_->live_peers());
  return t;
}

BridgeCounters NetworkBridge::counters() const {
  // The values are loaded one after another without a common lock, so they need not belong to the
  // same instant: a packet counted meanwhile may show in one figure and not yet in a related one.
  BridgeCounters k;
  k.tx_packets = tx_packets_.load(std::memory_order_relaxed);
  k.send_errors = send_errors_.load(std::memory_order_relaxed);
  k.tx_underruns = tx_underruns_.load(std::memory_order_relaxed);
  k.identical_blocks = identical_blocks_.load(std::memory_order_relaxed);
  k.rx_packets = rx_packets_.load(std::memory_order_relaxed);
  k.rx_written_samples = rx_ring_.written_samples();
  k.rx_ring_writes = rx_ring_writes_.load(std::memory_order_relaxed);
  // Three places can run over: the two rings and the send path, which counts its own.
  k.overruns = tx_ring_.overruns() + rx_ring_.overruns() + send_overruns_.load(std::memory_order_relaxed);
  k.blocks_seen = blocks_seen_.load(std::memory_order_relaxed);
  k.missed_blocks = missed_blocks_.load(std::memory_order_relaxed);
  k.partial_blocks = partial_blocks_.load(std::memory_order_relaxed);
  k.resyncs = resyncs_.load(std::memory_order_relaxed);
  k.depth_changes = depth_changes_.load(std::memory_order_relaxed);
  k.pulls = pulls_.load(std::memory_order_relaxed);
  k.primes = primes_.load(std::memory_order_relaxed);
  k.rx_read_samples = rx_read_samples_.load(std::memory_order_relaxed);
  k.rx_underruns = rx_underruns_.load(std::memory_order_relaxed);
  k.trims = trims_.load(std::memory_order_relaxed);
  k.trimmed_samples = trimmed_samples_.load(std::memory_order_relaxed);
  k.suspect_windows = suspect_windows_.load(std::memory_order_relaxed);
  k.test_signal_skipped = test_signal_skipped_.load(std::memory_order_relaxed);
  k.foreign_datagrams = foreign_datagrams_.load(std::memory_order_relaxed);
  k.control_dropped = control_queue_.dropped();
  k.rx_non_finite_samples = rx_non_finite_samples_.load(std::memory_order_relaxed);
  k.rx_limited_samples = rx_limited_samples_.load(std::memory_order_relaxed);
  k.rx_stray_datagrams = rx_jump_gate_.strays();
  k.max_rx_gap_us = max_rx_gap_us_.load(std::memory_order_relaxed);
  k.max_kernel_gap_us = max_kernel_gap_us_.load(std::memory_order_relaxed);
  k.tx_peak = tx_peak_.load(std::memory_order_relaxed);
  k.push_peak = push_peak_.load(std::memory_order_relaxed);
  k.rx_peak = rx_peak_.load(std::memory_order_relaxed);
  k.pull_peak = pull_peak_.load(std::memory_order_relaxed);
  k.sequence = sequence_.load(std::memory_order_relaxed);
  k.production_ppm = production_ppm_.load(std::memory_order_relaxed);
  k.production_suspect = production_suspect_.load(std::memory_order_relaxed);
  return k;
}

}  // namespace kel::driver
