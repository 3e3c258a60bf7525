/*
 * Keeps the control side of the connection to a stagebox: where the box is, which socket and
 * interface reach it, how this host announces itself, and what the user is told. Address, port and
 * route changes end in `path_`, which senders copy whole, while the strings and callbacks behind
 * them sit under separate locks. At start the socket is opened, then installed, and only then can
 * the route and beacon use it. Return-state notices travel from the claim keeper through the
 * notifier thread to the texts and the device callback, which is called with no lock held.
 */
#include "driver/stagebox/udp_box_link.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "platform/net/datagram_send.h"
#include "platform/rt_thread.h"

namespace kel::driver {
namespace {

// The result is in network byte order, as the socket calls take it. Text that is not a dotted IPv4
// address, a host name included, gives 0, which the rest of the class treats as no destination.
uint32_t parse_ipv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
}

}  // namespace

UdpBoxLink::UdpBoxLink(std::shared_ptr<IStageboxSocketLayer> sockets, BeaconCollaborators beacon, uint16_t local_port,
                       ClaimKeeper& claims, const std::atomic<uint8_t>& running)
    : sockets_(std::move(sockets)),
      beacon_collaborators_(std::move(beacon)),
      claims_(claims),
      running_(running),
      path_(BoxPath{.port = kDefaultBoxPort}),
      local_port_(local_port) {}

// The notifier uses the locks, texts and claims, so it has to end before the members are
// destroyed. Destroying a thread that is still joinable would also terminate the process.
UdpBoxLink::~UdpBoxLink() { stop_notifier(); }

uint16_t& UdpBoxLink::default_beacon_port_cell() {
  static uint16_t port = kBeaconPort;
  return port;
}

uint32_t UdpBoxLink::host_uid_for(const std::string& name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : name) {
    // FNV-1a mixes the byte in before it multiplies, and the product is meant to wrap at 32 bits.
    // The loop variable is unsigned so that bytes above 127 are not sign-extended. An empty name
    // leaves the starting value, 2166136261.
    h ^= c;
    h *= 16777619u;
  }
  return h != 0 ? h : 1;
}

bool UdpBoxLink::send_datagram(int socket, const void* data, size_t length, const udpseam::Destination& destination,
                               uint32_t source_address, uint32_t interface_index) {
  // The hook comes before the argument checks, so a test also sees empty datagrams and socket -1.
  // If it leaves `handled` false, the datagram goes on to the real send.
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
    // A failed send ends here. Only the remaining outcome, a source the system refuses, falls
    // through to the plain send.
    if (r == platform::net::SourceSendResult::kFailed) return false;
  }
  return platform::net::send_plain(socket, data, length, destination.address, destination.port);
}

// ---- Addressing ----------------------------------------------------------------------------------

void UdpBoxLink::set_box_endpoint(const std::string& address, uint16_t port) {
  std::lock_guard<std::mutex> hold(config_lock_);
  box_address_ = address;
  // The port goes in first because `resolve_destination_locked` reads it back from `path_` when it
  // chooses a route.
  path_.update([port](BoxPath& p) { p.port = port; });
  resolve_destination_locked(false);
}

void UdpBoxLink::load_box_from_config(const DriverConfig& config) {
  std::lock_guard<std::mutex> hold(config_lock_);
  if (!config.stagebox_ip.empty() && config.stagebox_ip != "auto") {
    box_address_ = config.stagebox_ip;
    auto_address_ = false;
  } else {
    // An empty address and the word "auto" mean the same: start from the default address and mark
    // it as automatic.
    box_address_ = kDefaultBoxAddress;
    auto_address_ = true;
  }
  interface_name_ = config.stagebox_interface;
  // A node that is already set wins over the one in the configuration.
  if (node_.empty()) node_ = config.stagebox_node;
  // Forced, because the interface may have changed even where the address did not.
  resolve_destination_locked(true);
}

void UdpBoxLink::set_box_address(const std::string& address) {
  std::lock_guard<std::mutex> hold(config_lock_);
  box_address_ = address;
  resolve_destination_locked(false);
}

void UdpBoxLink::set_interface_name(const std::string& name) {
  std::lock_guard<std::mutex> hold(config_lock_);
  interface_name_ = name;
  resolve_destination_locked(true);
}

void UdpBoxLink::set_node(const std::string& node) {
  std::lock_guard<std::mutex> hold(config_lock_);
  node_ = node;
}

BoxAddressing UdpBoxLink::box_addressing() const {
  std::lock_guard<std::mutex> hold(config_lock_);
  return BoxAddressing{box_address_, path_.load().port, auto_address_, node_, interface_name_};
}

StageboxBoxSettings UdpBoxLink::box_settings() const {
  std::lock_guard<std::mutex> hold(config_lock_);
  return StageboxBoxSettings{box_address_, auto_address_, node_, interface_name_};
}

std::string UdpBoxLink::box_address() const {
  std::lock_guard<std::mutex> hold(config_lock_);
  return box_address_;
}

bool UdpBoxLink::move_port(uint16_t port) {
  // Gives up after four tries instead of waiting, and does not take `config_lock_`, so a control
  // thread busy with the configuration cannot hold up the receive thread.
  return path_.try_update([port](BoxPath& p) { p.port = port; }, 4);
}

// The caller holds `config_lock_`. `force` asks for a new route even with the same address, as
// after a change of interface. While the transport is stopped only the address is published, and
// the old route stays in the path until `choose_route_now` replaces it.
void UdpBoxLink::resolve_destination_locked(bool force) {
  const uint32_t address = parse_ipv4(box_address_);
  const uint32_t previous = resolved_address_.exchange(address, std::memory_order_acq_rel);
  // Routes and the address probe query the system: a stopped transport leaves them to its start.
  // The transmit thread claims a box as soon as it sees it, and the status that answers the claim is
  // judged by this host's address toward the box: the address is published together with its route
  // and this host's address toward it, never before them.
  const bool choose = (force || previous != address) && running_.load(std::memory_order_acquire) != 0;
  // The route is worked out before `path_.update`, so the slow system queries do not run while the
  // path is being written and readers are held off.
  SourceRoute route;
  uint32_t local = 0;
  if (choose) {
    route = choose_route(address, path_.load().port, beacon_interface_.load(std::memory_order_relaxed),
                         interface_name_, &local);
  }
  path_.update([&](BoxPath& p) {
    // Compared with the published address, so setting the same address again keeps what the claim
    // keeper has heard.
    if (p.address != address) claims_.forget_heard();
    p.address = address;
    if (choose) {
      p.route = route;
      p.local_address = local;
    }
  });
}

void UdpBoxLink::choose_route_now() {
  std::lock_guard<std::mutex> hold(config_lock_);
  const BoxPath now = path_.load();
  uint32_t local = 0;
  const SourceRoute route =
      choose_route(now.address, now.port, beacon_interface_.load(std::memory_order_relaxed), interface_name_, &local);
  // Writes only the route and the local address, so a port that `move_port` publishes during the
  // lookup is kept.
  path_.update([&](BoxPath& p) {
    p.route = route;
    p.local_address = local;
  });
}

SourceRoute UdpBoxLink::choose_route(uint32_t address, uint16_t port, uint32_t pinned,
                                     const std::string& interface_name, uint32_t* local_address) {
  const uint32_t preferred = sockets_->interface_index(interface_name);
  // Without a destination there is nothing to match interfaces against, so the system is not asked
  // for them.
  const std::vector<net::Ipv4InterfaceAddress> interfaces =
      address != 0 ? sockets_->up_interfaces() : std::vector<net::Ipv4InterfaceAddress>{};
  const SourceRoute route = choose_source_route(address, interfaces.data(), interfaces.size(), pinned, preferred);
  // Ownership needs this host's real address toward the box, also when the routing table chooses.
  *local_address = route.address != 0 ? route.address : sockets_->local_address_toward(address, port);
  return route;
}

// Takes `bind_lock_` and then `config_lock_`, one after the other and never nested. The callback
// is copied under its lock and called after both are released, so it may call back into this class
// without deadlock.
bool UdpBoxLink::apply_interface_binding(uint32_t ifindex) {
  InterfaceBoundFn callback;
  {
    std::lock_guard<std::mutex> hold(bind_lock_);
    if (ifindex == bound_interface_.load(std::memory_order_relaxed)) return false;
    const int fd = socket_.load(std::memory_order_acquire);
    // With no socket open the index is only recorded, and `install_socket` applies it later. When
    // the system refuses, the stored index stays as it was, so a later call with the same index
    // tries again.
    if (fd != -1 && !sockets_->bind_to_interface(fd, ifindex)) return false;
    bound_interface_.store(ifindex, std::memory_order_relaxed);
    beacon_interface_.store(ifindex, std::memory_order_relaxed);
    callback = interface_bound_;
  }
  {
    std::lock_guard<std::mutex> hold(config_lock_);
    const BoxPath now = path_.load();
    uint32_t local = 0;
    const SourceRoute route = choose_route(now.address, now.port, ifindex, interface_name_, &local);
    path_.update([&](BoxPath& p) {
      p.route = route;
      p.local_address = local;
    });
  }
  if (callback) callback(ifindex);
  return true;
}

// ---- Socket --------------------------------------------------------------------------------------

int UdpBoxLink::open_socket(uint16_t* bound_port, std::string* error) {
  std::lock_guard<std::mutex> bind(bind_lock_);
  // The descriptor is only returned here. Other threads do not see it until `install_socket`
  // publishes it.
  return sockets_->open_data_socket(local_port_, bound_port, error);
}

void UdpBoxLink::install_socket(int fd, uint16_t bound_port) {
  std::lock_guard<std::mutex> hold(bind_lock_);
  bound_port_.store(bound_port, std::memory_order_relaxed);
  // The release store follows the port, so a thread that sees the new descriptor through
  // `socket()` also sees its bound port.
  socket_.store(fd, std::memory_order_release);
  const uint32_t bound_if = bound_interface_.load(std::memory_order_relaxed);
  // Carries over an interface that was chosen before this socket existed. Index 0 means unbound
  // and needs no call.
  if (bound_if != 0) sockets_->bind_to_interface(fd, bound_if);
}

void UdpBoxLink::close_socket() {
  std::lock_guard<std::mutex> hold(bind_lock_);
  // The member becomes -1 before the descriptor is closed, so later senders find no socket instead
  // of a number the system may hand out again.
  sockets_->close_socket(socket_.exchange(-1, std::memory_order_acq_rel));
  bound_port_.store(0, std::memory_order_relaxed);
}

// ---- Beacon --------------------------------------------------------------------------------------

std::string UdpBoxLink::direct_host_name() const {
  std::string host = sockets_->host_name();
  if (host.empty()) host = "mac";
  // Needs the port stored by `install_socket`; before that the name ends in 0. On a host without a
  // name and with port 6138 it is "direct-mac-6138".
  return "direct-" + host + "-" + std::to_string(bound_port_.load(std::memory_order_relaxed));
}

void UdpBoxLink::start_beacon(uint16_t bound) {
  const int configured = beacon_port_.load(std::memory_order_relaxed);
  // Any negative setting selects the process-wide default, while 0 is kept and turns the beacon
  // off.
  const uint16_t port = configured >= 0 ? uint16_t(configured) : default_beacon_port_cell();
  const std::string name = direct_host_name();
  bool beacon_failed = false;
  {
    std::lock_guard<std::mutex> hold(beacon_lock_);
    // The old beacon ends before the new one starts, so the two do not compete for the port.
    beacon_.reset();
    // The announcement is prepared even when no beacon runs. After a failed start it can still be
    // sent straight to the box, while port 0 makes both announcement senders do nothing.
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
  // Reported after `beacon_lock_` is released, so that lock and `text_lock_` are not held
  // together.
  if (beacon_failed) {
    set_last_error("маячок DirectHost не поднялся (порт " + std::to_string(port) +
                   ") — стейджбокс найдёт это устройство только по --target");
  }
}

void UdpBoxLink::stop_beacon() {
  std::lock_guard<std::mutex> hold(beacon_lock_);
  beacon_.reset();
}

std::vector<BeaconPeer> UdpBoxLink::beacon_peers() const {
  std::lock_guard<std::mutex> hold(beacon_lock_);
  return beacon_ ? beacon_->all_peers() : std::vector<BeaconPeer>{};
}

bool UdpBoxLink::beacon_peers(std::vector<BeaconPeer>* out) const {
  std::lock_guard<std::mutex> hold(beacon_lock_);
  // Lets the caller tell a missing beacon from one that has no peers yet. A null `out` asks only
  // whether a beacon exists.
  if (!beacon_) return false;
  if (out != nullptr) *out = beacon_->all_peers();
  return true;
}

// ---- Sends ---------------------------------------------------------------------------------------

bool UdpBoxLink::send_along(const BoxPath& path, int fd, const void* data, size_t length) {
  if (fd == -1 || !path.reachable()) return false;
  return send_datagram(fd, data, length, udpseam::Destination{path.address, path.port}, path.route.address,
                       path.route.ifindex);
}

void UdpBoxLink::send_control(const ControlDatagram& record) {
  if (socket() == -1 || !path_.load().reachable()) return;
  uint8_t bytes[kControlDatagramSize];
  write_control(record, bytes);
  for (uint32_t attempt = 0; attempt < kSendAttempts; ++attempt) {
    // The path and socket are read again on each attempt, so a retry follows a box that has just
    // moved or a socket that has just closed. Failure of all three attempts is not reported to the
    // caller.
    if (send_along(path_.load(), socket(), bytes, sizeof bytes)) return;
    std::this_thread::sleep_for(std::chrono::microseconds(kControlRetryPauseUs));
  }
}

void UdpBoxLink::send_direct_beacon() {
  BeaconDatagram announce;
  uint16_t port;
  {
    // The announcement and its port are copied as a pair under the lock, and the send happens
    // outside it.
    std::lock_guard<std::mutex> hold(beacon_lock_);
    announce = announce_;
    port = announce_port_;
  }
  const int fd = socket();
  const BoxPath path = path_.load();
  if (port == 0 || fd == -1 || path.address == 0) return;
  send_datagram(fd, announce.data(), announce.size(), udpseam::Destination{path.address, port}, path.route.address,
                path.route.ifindex);
}

bool UdpBoxLink::send_announce_along(const BoxPath& path, int fd) const {
  // Reads the announcement without `beacon_lock_`, so the transmit thread does not wait here. This
  // holds only as long as `start_beacon` runs while that thread is stopped.
  if (announce_port_ == 0 || fd == -1 || path.address == 0) return true;  // nothing to send is not a failure
  return send_datagram(fd, announce_.data(), announce_.size(), udpseam::Destination{path.address, announce_port_},
                       path.route.address, path.route.ifindex);
}

// ---- Texts, notifier and callbacks ---------------------------------------------------------------

std::string UdpBoxLink::last_error() const {
  std::lock_guard<std::mutex> hold(text_lock_);
  return last_error_;
}

void UdpBoxLink::set_last_error_locked(const char* text) {
  // A null text becomes an empty one, and a longer text is cut to fit the array. The caller holds
  // `text_lock_`.
  std::snprintf(last_error_, kLastErrorSize, "%s", text != nullptr ? text : "");
}

void UdpBoxLink::set_last_error(const std::string& text) {
  std::lock_guard<std::mutex> hold(text_lock_);
  set_last_error_locked(text.c_str());
}

std::string UdpBoxLink::owner_text() const {
  std::lock_guard<std::mutex> hold(text_lock_);
  return owner_text_;
}

void UdpBoxLink::deliver_return_notices() {
  ReturnNotice notice;
  // Drains the whole queue, so one wake can serve several notices, and each change gets its own
  // callback in queue order.
  while (claims_.notices().pop(notice)) {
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
        // Leaving the denied state clears the last error, whatever text it holds by then. Changes
        // between other states leave it alone.
        set_last_error_locked("");
      }
      // Copied under the lock and called outside it, so the callback may read `last_error()` or
      // `owner_text()`, which take the same lock.
      callback = return_changed_;
    }
    if (callback) callback(notice.new_state, owner);
  }
}

void UdpBoxLink::start_notifier() { notify_thread_ = std::thread(&UdpBoxLink::notify_loop, this); }

void UdpBoxLink::stop_notifier() {
  // The flag is set before the wake, so the woken thread finds it and leaves. Calling this again
  // is harmless, because a joined thread is no longer joinable.
  notify_quit_.store(true, std::memory_order_release);
  notify_wake_.wake();
  if (notify_thread_.joinable()) notify_thread_.join();
}

void UdpBoxLink::notify_loop() {
  platform::set_current_thread_name("kel-sbx-notify");
  for (;;) {
    // The ticket is taken before the queue is drained, so a wake that arrives during the draining
    // ends the wait below instead of being lost.
    const uint64_t ticket = notify_wake_.ticket();
    deliver_return_notices();
    // Checked after the delivery, so notices already waiting when the stop is asked for still go
    // out.
    if (notify_quit_.load(std::memory_order_acquire)) break;
    notify_wake_.wait(ticket, kNotifyIdleWaitNs);
  }
}

void UdpBoxLink::set_callbacks(StageboxLinkCallbacks callbacks) {
  // An empty function must stay empty: wrapped in the lambda it would look set and throw when
  // called. The text pointer that the wrapper passes on is valid only during the call.
  if (callbacks.return_changed) {
    set_return_changed([fn = std::move(callbacks.return_changed)](ReturnState state, const std::string& owner) {
      fn(state, owner.c_str());
    });
  } else {
    set_return_changed(nullptr);
  }
  set_interface_bound(std::move(callbacks.interface_bound));
}

void UdpBoxLink::set_interface_bound(InterfaceBoundFn fn) {
  std::lock_guard<std::mutex> hold(bind_lock_);
  interface_bound_ = std::move(fn);
}

// Delivery works on a copy of the callback, so the old one can still be running or about to run
// when this returns. What it captured must stay alive until the notifier has moved on.
void UdpBoxLink::set_return_changed(ReturnChangedFn fn) {
  std::lock_guard<std::mutex> hold(text_lock_);
  return_changed_ = std::move(fn);
}

}  // namespace kel::driver
