/*
 * Implements the beacon socket over the platform's UDP helpers, pairing the descriptor fd with a
 * wake signal. open() stores the descriptor only once the bind has succeeded, and close() sets it
 * back to -1. A wait watches both, so the signal can end it when no datagram comes.
 */
#include "common/discovery/udp_beacon_socket.h"

#include <algorithm>
#include <climits>
#include <string>

#include "platform/net/event_wait.h"

namespace kel {

namespace pn = platform::net;

UdpBeaconSocket::~UdpBeaconSocket() { close(); }

bool UdpBeaconSocket::open(uint16_t port, std::string* error) {
  // Opening again first releases the earlier descriptor, which would be lost when fd is
  // overwritten.
  close();
  std::string why;
  const int s = pn::open_udp_socket(why);
  if (s < 0) {
    if (error != nullptr) *error = why;
    return false;
  }
  // Option failures are not fatal: the socket still works, with less.
  pn::set_address_and_port_reuse(s);
  pn::enable_broadcast(s);
  pn::enable_receive_interface(s);
  if (!pn::bind_wildcard(s, port, why)) {
    pn::close_socket(s);
    if (error != nullptr) *error = why;
    return false;
  }
  // Without the wake signal a wait still ends by its time-out.
  (void)wake_.open();
  fd = s;
  return true;
}

bool UdpBeaconSocket::join_group(uint32_t group, uint32_t interface_address) {
  return pn::join_multicast_group(fd, group, interface_address);
}

bool UdpBeaconSocket::set_receive_timeout(uint32_t timeout_us) { return pn::set_receive_timeout(fd, timeout_us); }

bool UdpBeaconSocket::send(const uint8_t* data, size_t length, uint32_t address, uint16_t port,
                           const BeaconRoute& via) {
  uint32_t ifindex = 0;
  if (!via.interface_name.empty()) {
    // A string_view need not end in a zero byte, so the name is copied before c_str().
    const std::string name(via.interface_name);
    ifindex = pn::interface_index(name.c_str());
  }
  return pn::send_datagram(fd, data, length, address, port, ifindex, via.interface_address);
}

pn::ReceiveStatus UdpBeaconSocket::receive(uint8_t* buffer, size_t capacity, pn::ReceivedDatagramInfo& info) {
  return pn::receive_datagram(fd, buffer, capacity, info);
}

bool UdpBeaconSocket::wait_for_datagram(int64_t timeout_ns) {
  if (fd < 0) return false;
  pn::EventWait events;
  events.add(fd);
  const bool wakeable = events.add(wake_.fd());
  int timeout_ms = INT_MAX;
  // Rounds up to whole milliseconds: 1 ns waits 1 ms, where rounding down would give 0 and keep
  // the loop spinning until the due time.
  if (timeout_ns >= 0) timeout_ms = int(std::min<int64_t>((timeout_ns + 999'999) / 1'000'000, INT_MAX));
  // Without a wake signal the wait must still end soon enough for a stop.
  if (!wakeable) timeout_ms = std::min(timeout_ms, 100);
  if (events.wait(timeout_ms) <= 0) return false;
  // The wake signal was added second, hence index 1. It is tested before the datagram so a stop
  // wins, and cleared so it does not end the next wait too.
  if (events.readable(1)) {
    wake_.clear();
    return false;
  }
  return events.readable(0);
}

void UdpBeaconSocket::close() {
  pn::close_socket(fd);
  fd = -1;
  wake_.close();
}

}  // namespace kel
