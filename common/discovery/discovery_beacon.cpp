/*
 * Runs a discovery beacon over a socket, a clock and an interface table that can each be supplied
 * by the owner. start() opens the socket and, unless the beacon is manual, starts a thread that
 * repeats run_once(): send what is due, wait, receive one datagram and dispatch it. Announcements
 * from accepted senders update the peer table, pings are answered from the receive buffer, and
 * replies to own pings yield round-trip times. stop() ends the loop before it closes the socket.
 */
#include "common/discovery/discovery_beacon.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "common/discovery/udp_beacon_socket.h"
#include "common/net/interface_rules.h"
#include "platform/host_time.h"

namespace kel {
namespace {

// Round trips are measured in whole microseconds, so a very fast reply could come out as 0;
// anything from 0 up to this floor is raised to it.
constexpr double kMinRttMs = 0.01;

// Runs fn; an exception (memory) ends only this pass of the loop, never the thread.
template <typename Fn>
void guarded(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception&) {
  }
}

}  // namespace

// The header declares name before wire_name_, so name is already built when the wire form is cut
// from it; that order must stay.
DiscoveryBeacon::DiscoveryBeacon(std::string name_in, uint8_t kind_in, uint16_t a_in, uint16_t b_in,
                                 BeaconCollaborators collaborators)
    : name(std::move(name_in)),
      kind(kind_in),
      a(a_in),
      b(b_in),
      socket_(collaborators.socket ? std::move(collaborators.socket) : std::make_shared<UdpBeaconSocket>()),
      clock_(collaborators.clock ? std::move(collaborators.clock)
                                 : net::SteadyClockFn([] { return platform::monotonic_ns(); })),
      interface_table_(collaborators.interface_table
                           ? std::move(collaborators.interface_table)
                           : InterfaceTableFn([](bool refresh) { return net::get_interface_table(refresh); })),
      manual_(collaborators.manual),
      wire_name_(beacon_wire_name(name)),
      peers(collaborators.max_peers) {}

DiscoveryBeacon::~DiscoveryBeacon() { stop(); }

std::vector<BeaconPeer> DiscoveryBeacon::live_peers() const { return peers.live(now_ns()); }

std::vector<BeaconPeer> DiscoveryBeacon::all_peers() const { return peers.all(); }

std::optional<BeaconPeer> DiscoveryBeacon::parse_beacon(const uint8_t* bytes, size_t length) const {
  return parse_beacon_announce(bytes, length);
}

int64_t DiscoveryBeacon::now_ns() const { return int64_t(clock_()); }

bool DiscoveryBeacon::start(uint16_t port_in) {
  // started_ stays true after stop(), so a stopped beacon is refused here too, while a failed
  // start leaves it false and may be tried again.
  if (started_) {
    last_error_ = "beacon already started";
    return false;
  }
  port = port_in;
  std::string error;
  if (!socket_->open(port, &error)) {
    last_error_ = error.empty() ? "cannot open the beacon socket" : error;
    return false;
  }
  try {
    join_discovery_group();
    // Without the time-out the loop could sleep in a receive for ever and stop() would hang.
    if (!socket_->set_receive_timeout(kReceiveTimeoutUs)) {
      socket_->close();
      last_error_ = "cannot set the beacon socket's receive time-out";
      return false;
    }
    const int64_t now = now_ns();
    // Two periods back makes the first pass announce at once; the first ping comes 500 ms after
    // the start.
    last_announce_ns_ = now - 2 * kAnnouncePeriodNs;
    last_ping_ns_ = now;
    // Set before the thread exists, or loop() could read false and return at once.
    running.store(true, std::memory_order_release);
    if (!manual_) thread = std::thread(&DiscoveryBeacon::loop, this);
  } catch (const std::exception& e) {
    running.store(false, std::memory_order_release);
    socket_->close();
    last_error_ = std::string("cannot start the beacon: ") + e.what();
    return false;
  }
  started_ = true;
  last_error_.clear();
  return true;
}

void DiscoveryBeacon::join_discovery_group() {
  // Every wired interface joins; the wildcard interface does when none is known or none took it.
  const auto table = interface_table_(true);
  if (!table || table->entries.empty()) {
    socket_->join_group(kBeaconGroup, 0);
    return;
  }
  bool joined = false;
  for (const auto& entry : net::wired_interfaces(*table)) {
    // The call stands to the left of ||, so one successful join does not skip those on the
    // remaining interfaces.
    joined = socket_->join_group(kBeaconGroup, entry.address) || joined;
  }
  if (!joined) socket_->join_group(kBeaconGroup, 0);
}

void DiscoveryBeacon::stop() {
  // The exchange lets one caller through, so a second stop(), or the destructor after it, does
  // nothing.
  if (!running.exchange(false, std::memory_order_acq_rel)) return;
  socket_->wake();
  // The loop uses the socket until it returns, so the join has to come before the close.
  if (thread.joinable()) thread.join();
  socket_->close();
}

void DiscoveryBeacon::loop() {
  while (running.load(std::memory_order_acquire)) guarded([this] { run_once(); });
}

void DiscoveryBeacon::run_once() {
  const int64_t now = now_ns();
  if (!passive && now - last_announce_ns_ >= kAnnouncePeriodNs) {
    announce();
    // Taking now, rather than adding a period, means a late pass sends one announcement and not a
    // burst to catch up.
    last_announce_ns_ = now;
  }
  if (!passive && now - last_ping_ns_ >= kPingPeriodNs) {
    ping(now);
    last_ping_ns_ = now;
  }
  // The loop thread sleeps until a datagram comes, the next announcement or ping is due, or stop()
  // wakes it; an owner driving the loop waits at most the receive time-out, in the receive.
  if (!manual_) {
    // A passive beacon has nothing due, so it keeps -1 and waits without limit for a datagram or a
    // wake.
    int64_t wait_ns = -1;
    if (!passive) {
      const int64_t due = std::min(last_announce_ns_ + kAnnouncePeriodNs, last_ping_ns_ + kPingPeriodNs);
      // The clock is read again because sending took time. An overdue moment is raised to 0, since
      // a negative wait would mean no limit.
      wait_ns = std::max<int64_t>(due - now_ns(), 0);
    }
    if (!running.load(std::memory_order_acquire) || !socket_->wait_for_datagram(wait_ns)) return;
  }
  platform::net::ReceivedDatagramInfo info;
  if (socket_->receive(receive_buffer_, sizeof receive_buffer_, info) != platform::net::ReceiveStatus::kDatagram) return;
  handle_datagram(receive_buffer_, info.length, info.source_address, info.ifindex);
}

void DiscoveryBeacon::announce() {
  const BeaconDatagram base = encode_beacon_announce(kind, a, b, instance, wire_name_);
  std::array<uint8_t, kBeaconReceiveSize> d{};
  // The extension is cut to what a beacon can receive: 256 - 77 leaves 179 bytes, so one of 200
  // bytes loses its last 21.
  const size_t extra = std::min(announce_extension.size(), d.size() - base.size());
  std::copy(base.begin(), base.end(), d.begin());
  std::copy_n(announce_extension.begin(), extra, d.begin() + std::ptrdiff_t(base.size()));
  const size_t length = base.size() + extra;
  socket_->send(d.data(), length, kBeaconBroadcast, port, {});
  const auto table = interface_table_(true);
  if (table) {
    for (const auto& entry : net::wired_interfaces(*table)) {
      const BeaconRoute via{entry.name, entry.address};
      socket_->send(d.data(), length, kBeaconGroup, port, via);
      if (registry == nullptr || registry->is_packet_allowed(entry.address, 0)) {
        socket_->send(d.data(), length, entry.address | ~entry.netmask, port, via);
      }
    }
  }
  socket_->send(d.data(), length, kBeaconLoopback, port, {});
}

void DiscoveryBeacon::ping(int64_t now) {
  const int64_t sent_us = now / 1000;
  const BeaconDatagram d = encode_beacon_ping(sent_us, wire_name_);
  // Remembered in the same microseconds that go on the wire, because contains() looks for an exact
  // match.
  pings_.remember(sent_us);
  socket_->send(d.data(), d.size(), kBeaconBroadcast, port, {});
  socket_->send(d.data(), d.size(), kBeaconGroup, port, {});
}

void DiscoveryBeacon::handle_datagram(uint8_t* data, size_t length, uint32_t source, uint32_t ifindex) {
  switch (classify_beacon_datagram(data, length)) {
    case BeaconDatagramKind::kAnnounce:
      handle_announce(data, length, source, ifindex);
      break;
    case BeaconDatagramKind::kPing:
      handle_ping(data, length, source);
      break;
    case BeaconDatagramKind::kForeign:
      break;
  }
}

void DiscoveryBeacon::handle_announce(const uint8_t* data, size_t length, uint32_t source, uint32_t ifindex) {
  const auto parsed = parse_beacon_announce(data, length);
  // This node's own broadcasts can come back to it, so its name is skipped. The comparison uses
  // the cut wire name, as a longer full name would never match.
  if (!parsed || parsed->name.empty() || parsed->name == wire_name_) return;
  if (!accept_source(source)) return;
  peers.record_announce(*parsed, ipv4_text(source), ifindex, now_ns());
}

void DiscoveryBeacon::handle_ping(uint8_t* data, size_t length, uint32_t source) {
  const auto received = parse_beacon_ping(data, length);
  if (!received || received->name == wire_name_) return;
  if (!accept_source(source)) return;
  if (received->type == kBeaconReplyType) {
    // Only a reply to one of this beacon's own pings measures a round trip from here.
    if (!pings_.contains(received->sent_us)) return;
    // Nanoseconds become microseconds, then milliseconds: a clock of 5'000'250'000 ns and a
    // sent_us of 5'000'000 differ by 250 µs, giving 0.25 ms.
    double rtt = double(now_ns() / 1000 - received->sent_us) / 1000.0;
    if (rtt >= 0.0 && rtt < kMinRttMs) rtt = kMinRttMs;
    peers.store_rtt(received->name, rtt);
  } else if (received->type == kBeaconPingType && !passive) {
    if (!turn_beacon_ping_into_reply(data, length, wire_name_)) return;
    // Asked only once a reply is ready, since each granted call uses up one of the ten places in
    // the window.
    if (!replies_.allow(now_ns())) return;
    socket_->send(data, length, kBeaconBroadcast, port, {});
    socket_->send(data, length, kBeaconGroup, port, {});
  }
}

// Loopback passes first. An address of this host skips both the wireless check and the allow-list;
// other senders must pass each one that is available.
bool DiscoveryBeacon::accept_source(uint32_t source) const {
  if (ipv4_first_octet(source) == 127) return true;
  const auto table = interface_table_(true);
  bool own_address = false;
  if (table) {
    for (const auto& entry : table->entries) own_address = own_address || entry.address == source;
    if (!own_address && net::is_on_wireless_subnet(*table, source)) return false;
  }
  if (registry != nullptr && !own_address && !registry->is_packet_allowed(source, 0)) return false;
  return true;
}

}  // namespace kel
