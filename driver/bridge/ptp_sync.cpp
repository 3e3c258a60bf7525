/*
 * Runs one PTP node on two threads that share their state under mutex_. The receive thread pairs a
 * Sync with its Follow_Up into t1 and t2 and flags a delay request; the next transmit pass in the
 * slave state sends it and notes t3; the matching Delay_Resp brings t4, and the servo's result
 * goes out through atomics. Announces choose best_, which decide_role turns into the master or
 * slave state that steers both threads. initialize must come before start, and again after stop,
 * because stop closes the sockets.
 */
#include "driver/bridge/ptp_sync.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

namespace kel {
namespace {

constexpr size_t kLineCapacity = 256;

// Puts priority1 in the top byte, so 255 gives an identity that begins with 0xFF. The low 56 bits
// mix the clock with the process id shifted to bits 24 to 55, so two processes that start at the
// same clock reading still differ.
uint64_t make_clock_identity(uint8_t priority1, uint64_t steady_ns, uint32_t pid) {
  constexpr uint64_t kLow56 = (uint64_t(1) << 56) - 1;
  return (uint64_t(priority1) << 56) | ((steady_ns ^ (uint64_t(pid) << 24)) & kLow56);
}

// Returns the address in network byte order, or 0 when the text is no dotted IPv4 address;
// join_group then skips the membership.
uint32_t parse_group(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1 ? address.s_addr : 0;
}

// 3 Announce intervals of 2^log_interval s, in ns.
uint64_t announce_timeout_for(int32_t log_interval) {
  // Interval 1 gives 6 s and interval 0 gives 3 s. The clamp keeps the result between about 2.9 ms
  // and 3072 s, so the conversion to an integer cannot overflow.
  return uint64_t(std::ldexp(3e9, std::clamp(log_interval, -10, 10)));
}

// Clamps before narrowing: 200 becomes 127, where a bare cast would wrap to -56.
int8_t wire_interval(int32_t log_interval) { return int8_t(std::clamp(log_interval, -128, 127)); }

bool starts_with(const std::string& name, const std::string& prefix) {
  return name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// The initializers build on each other: the identity needs the clock in c_, and the port needs the
// identity, so the members must stay declared in this order. best_ starts as the node's own data
// set, so without a better Announce the first transmit pass makes it master.
PtpSync::PtpSync(const PtpConfig& config, PtpCollaborators collaborators)
    : c_(with_system_defaults(std::move(collaborators))),
      config_(config),
      clock_identity_(make_clock_identity(config.priority1, c_.steady_ns(), c_.process_id)),
      own_port_(ptp_port_identity(clock_identity_)),
      group_address_(parse_group(config.group)) {
  own_ = ptp_own_dataset(clock_identity_, config_.priority1, config_.priority2);
  best_ = own_;
  announce_timeout_ = announce_timeout_for(config_.log_announce_interval);
}

// The threads must be joined before their members go, since destroying a joinable std::thread ends
// the process.
PtpSync::~PtpSync() { stop(); }

bool PtpSync::initialize() {
  std::lock_guard lock(mutex_);
  // A repeated call first lets go of the earlier descriptors, which would otherwise leak.
  close_sockets();
  event_socket_ = open_socket(config_.event_port);
  general_socket_ = open_socket(config_.general_port);
  if (event_socket_ != -1) c_.sockets->enable_send_times(event_socket_);
  // One missing socket is enough for freerun; the other may stay open until close_sockets. The
  // state lasts until decide_role next runs, which sets master or slave.
  if (event_socket_ == -1 || general_socket_ == -1) {
    port_state_ = PtpPortState::kFreerun;
    is_master.store(false, std::memory_order_release);
    c_.console->err("[KEL:PTP] Failed to create sockets, running freerun");
    return true;
  }
  join_group(event_socket_);
  join_group(general_socket_);
  port_state_ = PtpPortState::kListening;
  is_master.store(false, std::memory_order_release);
  char line[kLineCapacity];
  const int n = std::snprintf(line, sizeof line, "[KEL:PTP] Initialized on %s (domain %u)", config_.interface.c_str(),
                              unsigned(config_.domain));
  // snprintf returns the length the full text would have had, or a negative value on error. A
  // result of 300 is cut to 255, the characters really in the buffer, and -1 gives an empty line.
  c_.console->out(std::string_view(line, size_t(std::clamp(n, 0, int(sizeof line) - 1))));
  return true;
}

bool PtpSync::start() {
  // The threads wait for the lock, so "Started" comes before anything they write.
  std::unique_lock lock(mutex_);
  if (running_.load(std::memory_order_acquire)) return true;
  running_.store(true, std::memory_order_release);
  try {
    receive_thread_ = std::thread([this] { receive_loop(); });
    transmit_thread_ = std::thread([this] { transmit_loop(); });
  } catch (const std::system_error&) {
    // stop takes the same non-recursive mutex, so the lock must go first. stop also joins the
    // receive thread when only the second thread failed to start.
    lock.unlock();
    stop();
    return false;
  }
  c_.console->out("[KEL:PTP] Started");
  return true;
}

void PtpSync::stop() {
  {
    // Clearing the flag under the lock keeps the transmit thread from testing it just before the
    // change and then sleeping through the notification.
    std::lock_guard lock(mutex_);
    running_.store(false, std::memory_order_release);
  }
  wake_.notify_all();
  // Joined without the lock, because both loops need it to finish their pass. The sockets are
  // closed only afterwards, as the receive loop works on its own copy of the descriptors. Neither
  // loop may call stop, since a thread cannot join itself.
  if (receive_thread_.joinable()) receive_thread_.join();
  if (transmit_thread_.joinable()) transmit_thread_.join();
  std::lock_guard lock(mutex_);
  close_sockets();
}

// The callers hold mutex_. Resetting to -1 makes a second call harmless.
void PtpSync::close_sockets() {
  if (event_socket_ != -1) c_.sockets->close_socket(event_socket_);
  if (general_socket_ != -1) c_.sockets->close_socket(general_socket_);
  event_socket_ = -1;
  general_socket_ = -1;
}

// Putting best_ back to the own data set drops a chosen master, which must win again with its next
// Announce. The clock identity is fixed at construction and keeps the old priority in its top
// byte.
void PtpSync::set_priority1(uint8_t priority1) {
  std::lock_guard lock(mutex_);
  config_.priority1 = priority1;
  own_ = ptp_own_dataset(clock_identity_, priority1, config_.priority2);
  best_ = own_;
  port_state_ = PtpPortState::kListening;
  is_master.store(false, std::memory_order_release);
  announce_timeout_ = announce_timeout_for(config_.log_announce_interval);
}

std::string PtpSync::resolve_interface() const {
  std::string name = config_.interface;
  // An empty name and "eth0" both count as not chosen; the configured name stays when no interface
  // can be picked.
  if (name.empty() || name == "eth0") {
    std::string picked = c_.pick_interface();
    if (!picked.empty()) name = std::move(picked);
  }
  return name;
}

int PtpSync::open_socket(uint16_t port) {
  const int fd = c_.sockets->open_socket();
  if (fd < 0) return -1;
  const std::string name = resolve_interface();
  if (!name.empty()) c_.sockets->bind_to_interface(fd, name);
  if (!c_.sockets->bind_port(fd, port)) {
    char line[kLineCapacity];
    const int n = std::snprintf(line, sizeof line,
                                "[KEL:PTP] ERROR: Failed to bind PTP port %u. Is macOS AVB (IOTimeSyncFamily) enabled? "
                                "Disable it in Audio MIDI Setup to use Kelvane PTP without panics.",
                                unsigned(port));
    c_.console->err(std::string_view(line, size_t(std::clamp(n, 0, int(sizeof line) - 1))));
    c_.sockets->close_socket(fd);
    return -1;
  }
  return fd;
}

void PtpSync::join_group(int fd) {
  const std::string name = resolve_interface();
  uint32_t interface_address = 0;
  if (!name.empty()) {
    c_.sockets->bind_to_interface(fd, name);
    // The entry of exactly that name, else the first whose name begins with it.
    const auto table = c_.interface_table(true);
    const net::InterfaceEntry* found = nullptr;
    if (table) {
      // The exact pass runs first so that "en1" does not take an "en10" listed before it.
      for (const auto& e : table->entries) {
        if (e.name == name) {
          found = &e;
          break;
        }
      }
      if (found == nullptr) {
        for (const auto& e : table->entries) {
          if (starts_with(e.name, name)) {
            found = &e;
            break;
          }
        }
      }
    }
    if (found != nullptr) {
      c_.sockets->set_multicast_interface(fd, found->address);
      interface_address = found->address;
    }
  }
  // With no matching entry the interface address is still 0, and the group is joined without
  // naming an interface.
  if (group_address_ != 0) c_.sockets->join_group(fd, group_address_, interface_address);
}

void PtpSync::receive_loop() {
  int fds[2];
  size_t count = 0;
  int event_fd = -1;
  {
    // The descriptors are read once, so a running loop does not notice sockets opened later.
    std::lock_guard lock(mutex_);
    event_fd = event_socket_;
    if (event_socket_ != -1) fds[count++] = event_socket_;
    if (general_socket_ != -1) fds[count++] = general_socket_;
  }
  uint8_t buffer[kReceiveBufferSize];
  while (running_.load(std::memory_order_acquire)) {
    bool ready[2] = {false, false};
    const int n = c_.sockets->wait_readable(fds, count, kReceiveWaitMs, ready);
    if (n < 0) return;
    for (size_t i = 0; i < count && n > 0; ++i) {
      if (!ready[i]) continue;
      int64_t kernel_ns = 0;
      const long got = c_.sockets->receive(fds[i], buffer, sizeof buffer, kernel_ns);
      // Event messages are timed: by the kernel when it stamped the datagram, else right after the read.
      int64_t receive_ns = 0;
      if (fds[i] == event_fd) receive_ns = kernel_ns > 0 ? kernel_ns : c_.wall_ns();
      // The comparison is signed, so a failed read of -1 is dropped here along with datagrams
      // shorter than a header, before the cast to size_t could make it huge.
      if (got <= long(kPtpHeaderLength - 1)) continue;
      handle_message(buffer, size_t(got), receive_ns);
    }
  }
}

void PtpSync::transmit_loop() {
  const auto period = std::chrono::milliseconds(transmit_period_ms());
  while (running_.load(std::memory_order_acquire)) {
    transmit_pass();
    std::unique_lock lock(mutex_);
    // The wait releases the lock while it sleeps, so the receive thread can work, and stop ends it
    // early. The predicate keeps a spurious wake-up from shortening the period.
    wake_.wait_for(lock, period, [this] { return !running_.load(std::memory_order_acquire); });
  }
}

int PtpSync::transmit_period_ms() const {
  // An interval of -3 gives 125 ms; -7 gives 7.8, cut to 7 and raised to 10.
  const double ms = std::trunc(std::ldexp(1000.0, std::clamp(config_.log_sync_interval, -10, 10)));
  return std::max(10, int(ms));
}

void PtpSync::transmit_pass() {
  std::lock_guard lock(mutex_);
  // One matched Follow_Up allows one Delay_Req, so t3 belongs to a fresh t1 and t2.
  if (port_state_ == PtpPortState::kSlave && delay_request_pending_) {
    send_delay_req();
    delay_request_pending_ = false;
  } else if (port_state_ == PtpPortState::kMaster) {
    send_sync_and_follow_up();
    send_announce();
  }
  const uint64_t now = c_.steady_ns();
  // The test now >= last_announce_time_ guards the unsigned subtraction, which would wrap to a
  // huge age. With interval 0, 3 s without an Announce from the chosen master restores the own
  // data set, and decide_role makes this node master in the same pass.
  if (best_.identity != own_.identity && now >= last_announce_time_ && now - last_announce_time_ >= announce_timeout_)
    best_ = own_;
  decide_role();
}

void PtpSync::send_sync_and_follow_up() {
  uint8_t message[kPtpMaxMessageLength];
  // Both messages carry this number, because a receiver pairs them by it; it wraps from 65535 to
  // 0.
  const uint16_t sequence = sync_counter_++;
  const int8_t interval = wire_interval(config_.log_sync_interval);
  const int64_t origin = c_.wall_ns();
  size_t n = encode_ptp_sync(sender(), sequence, interval, origin, message, sizeof message);
  // The Follow_Up tells when the Sync really left: the system's send time when it reports one.
  const int64_t sent = c_.sockets->send_timed(event_socket_, message, n, group_address_, config_.event_port);
  n = encode_ptp_follow_up(sender(), sequence, interval, sent > 0 ? sent : origin, message, sizeof message);
  c_.sockets->send(general_socket_, message, n, group_address_, config_.general_port);
}

void PtpSync::send_announce() {
  uint8_t message[kPtpMaxMessageLength];
  const size_t n = encode_ptp_announce(sender(), announce_counter_++, wire_interval(config_.log_announce_interval),
                                       config_.priority1, config_.priority2, message, sizeof message);
  c_.sockets->send(general_socket_, message, n, group_address_, config_.general_port);
}

// The caller holds mutex_ throughout, so even a very quick answer is handled only after t3 and the
// awaited sequence are stored. A newer request replaces an unanswered one, whose late response
// then fails the sequence check.
void PtpSync::send_delay_req() {
  uint8_t message[kPtpMaxMessageLength];
  const uint16_t sequence = delay_req_counter_++;
  t3_ = c_.wall_ns();
  const size_t n = encode_ptp_delay_req(sender(), sequence, t3_, message, sizeof message);
  const int64_t sent = c_.sockets->send_timed(event_socket_, message, n, group_address_, config_.event_port);
  if (sent > 0) t3_ = sent;
  delay_req_sequence_sent_ = sequence;
  delay_response_awaited_ = true;
}

void PtpSync::send_delay_resp(const uint8_t* request, size_t length, int64_t receive_ns) {
  uint8_t message[kPtpMaxMessageLength];
  const size_t n = encode_ptp_delay_resp(sender(), request, length, receive_ns, message, sizeof message);
  if (n != 0) c_.sockets->send(general_socket_, message, n, group_address_, config_.general_port);
}

void PtpSync::handle_message(const uint8_t* data, size_t length, int64_t receive_ns) {
  PtpHeader header;
  if (!parse_ptp_header(data, length, header)) return;
  // Multicast can bring back the node's own messages; without the identity test it would answer
  // and follow itself.
  if (header.version != kPtpVersion || uint32_t(header.domain) != config_.domain ||
      header.clock_identity == clock_identity_)
    return;

  std::lock_guard lock(mutex_);
  switch (PtpMessageType(header.message_type)) {
    case PtpMessageType::kSync:
      // Only a Sync that carries its receive time can be measured against.
      if (receive_ns == 0) break;
      sync_receive_ns_ = receive_ns;
      sync_source_ = header.clock_identity;
      sync_sequence_ = header.sequence_id;
      sync_awaiting_follow_up_ = true;
      break;
    case PtpMessageType::kDelayReq:
      if (port_state_ == PtpPortState::kMaster && receive_ns != 0) send_delay_resp(data, length, receive_ns);
      break;
    case PtpMessageType::kFollowUp: {
      int64_t origin = 0;
      // If Sync 8 arrives before the Follow_Up of Sync 7, that Follow_Up is dropped, since
      // sync_sequence_ is already 8.
      if (!sync_awaiting_follow_up_ || header.sequence_id != sync_sequence_ || header.clock_identity != sync_source_ ||
          !parse_ptp_timestamp(data, length, origin))
        break;
      // t1 and t2 change only together, so a later Sync cannot pair with an earlier Follow_Up.
      t1_ = origin;
      t2_ = sync_receive_ns_;
      sync_awaiting_follow_up_ = false;
      delay_request_pending_ = true;
      break;
    }
    case PtpMessageType::kDelayResp:
      handle_delay_resp(header, data, length);
      break;
    case PtpMessageType::kAnnounce:
      handle_announce(data, length);
      break;
  }
}

void PtpSync::handle_delay_resp(const PtpHeader& header, const uint8_t* data, size_t length) {
  if (port_state_ != PtpPortState::kSlave || !delay_response_awaited_) return;
  PtpDelayResponse response;
  if (!parse_ptp_delay_resp(data, length, response)) return;
  // Only the answer to this node's own latest request, and only once.
  if (header.sequence_id != delay_req_sequence_sent_ || response.requesting_port != own_port_) return;
  delay_response_awaited_ = false;
  t4_ = response.receive_ns;
  update_servo();
}

void PtpSync::handle_announce(const uint8_t* data, size_t length) {
  PtpDataset candidate;
  if (!parse_ptp_announce(data, length, candidate)) return;
  if (ptp_candidate_is_better(candidate, best_)) best_ = candidate;
  // Only the chosen master's own Announces keep it chosen.
  if (candidate.identity == best_.identity) last_announce_time_ = c_.steady_ns();
  // Deciding here lets a better master take over at once instead of at the next transmit pass.
  decide_role();
}

void PtpSync::update_servo() {
  const PtpServoResult r = servo_.update(PtpExchange{t1_, t2_, t3_, t4_}, c_.steady_ns());
  // The lock flag is stored last, so a reader that sees it set by this update also sees this
  // offset or a newer one.
  offset_ns.store(r.filtered, std::memory_order_release);
  drift_ppb.store(r.drift_ppb, std::memory_order_release);
  locked.store(r.locked, std::memory_order_release);
  alarms_.update(r.filtered, r.jitter, r.locked, *c_.console);
}

void PtpSync::decide_role() {
  if (best_.identity == own_.identity) {
    // This runs on every transmit pass, so lines are written only when the role, or the master
    // followed, changes.
    if (port_state_ != PtpPortState::kMaster) {
      port_state_ = PtpPortState::kMaster;
      c_.console->out("[KEL:PTP] BMCA: Becoming MASTER (no master detected)");
    }
    is_master.store(true, std::memory_order_release);
    current_master_ = clock_identity_;
    return;
  }
  if (port_state_ != PtpPortState::kSlave || current_master_ != best_.identity) {
    port_state_ = PtpPortState::kSlave;
    char line[kLineCapacity];
    const int n = std::snprintf(line, sizeof line, "[KEL:PTP] BMCA: Becoming SLAVE to %llu",
                                static_cast<unsigned long long>(best_.identity));
    c_.console->out(std::string_view(line, size_t(std::clamp(n, 0, int(sizeof line) - 1))));
  }
  is_master.store(false, std::memory_order_release);
  current_master_ = best_.identity;
}

// This and the getters below lock mutex_, so code that already holds it must read the members
// directly.
PtpPortState PtpSync::port_state() const {
  std::lock_guard lock(mutex_);
  return port_state_;
}

uint64_t PtpSync::current_master() const {
  std::lock_guard lock(mutex_);
  return current_master_;
}

PtpDataset PtpSync::best_dataset() const {
  std::lock_guard lock(mutex_);
  return best_;
}

PtpDataset PtpSync::own_dataset() const {
  std::lock_guard lock(mutex_);
  return own_;
}

uint64_t PtpSync::announce_timeout_ns() const {
  std::lock_guard lock(mutex_);
  return announce_timeout_;
}

double PtpSync::mean_path_delay() const {
  std::lock_guard lock(mutex_);
  return servo_.mean_path_delay();
}

double PtpSync::jitter() const {
  std::lock_guard lock(mutex_);
  return servo_.jitter();
}

uint32_t PtpSync::servo_updates() const {
  std::lock_guard lock(mutex_);
  return servo_.updates();
}

int PtpSync::event_socket() const {
  std::lock_guard lock(mutex_);
  return event_socket_;
}

int PtpSync::general_socket() const {
  std::lock_guard lock(mutex_);
  return general_socket_;
}

// Reads locked before the offset, matching the store order in update_servo, and takes no lock, so
// a caller never waits behind a socket send.
driver::PtpFollowerReading PtpSync::follower_reading() const {
  driver::PtpFollowerReading reading;
  reading.locked = locked.load(std::memory_order_acquire);
  reading.offset_ns = offset_ns.load(std::memory_order_acquire);
  return reading;
}

}  // namespace kel
