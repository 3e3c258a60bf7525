/*
 * Gives PTP code its sockets as plain descriptors that the caller owns and must return to
 * close_socket. The class holds no state of its own, so each call acts only on the descriptor it
 * is given. Receive times are switched on when the socket is opened, while send times need
 * enable_send_times before send_timed can report one.
 */
#include "driver/bridge/udp_ptp_socket_layer.h"

#include "driver/bridge/socket_interface_binding.h"
#include "platform/net/event_wait.h"
#include "platform/net/udp_socket_options.h"

namespace kel {

namespace pn = platform::net;

int UdpPtpSocketLayer::open_socket() {
  std::string error;
  const int fd = pn::open_udp_socket(error);
  if (fd < 0) return -1;
  // Option failures are not fatal: the socket still works, with less.
  pn::set_address_reuse(fd);
  pn::set_network_service_type(fd, kServiceType);
  pn::set_receive_timeout(fd, kReceiveTimeoutUs);
  pn::enable_receive_time_ns(fd);
  return fd;
}

bool UdpPtpSocketLayer::bind_to_interface(int fd, const std::string& interface_name) {
  return driver::bind_socket_to_interface(fd, interface_name);
}

bool UdpPtpSocketLayer::bind_port(int fd, uint16_t port) {
  std::string error;
  return pn::bind_wildcard(fd, port, error);
}

bool UdpPtpSocketLayer::set_multicast_interface(int fd, uint32_t address) {
  return pn::set_multicast_interface(fd, address);
}

bool UdpPtpSocketLayer::join_group(int fd, uint32_t group, uint32_t interface_address) {
  return pn::join_multicast_group(fd, group, interface_address);
}

bool UdpPtpSocketLayer::send(int fd, const uint8_t* data, size_t length, uint32_t group, uint16_t port) {
  return pn::send_datagram(fd, data, length, group, port, 0, 0);
}

bool UdpPtpSocketLayer::enable_send_times(int fd) { return pn::enable_send_time_ns(fd); }

int64_t UdpPtpSocketLayer::send_timed(int fd, const uint8_t* data, size_t length, uint32_t group, uint16_t port) {
  // A time that came too late for an earlier send must not be taken for this one.
  while (pn::take_send_time_ns(fd, 0) != 0) {
  }
  // A result of 0 stands for a failed send as well as for a time that did not arrive within the
  // wait, so callers cannot tell the two apart.
  if (!send(fd, data, length, group, port)) return 0;
  return pn::take_send_time_ns(fd, kSendTimeWaitMs);
}

// Returns the wait's own result: negative on failure, 0 on timeout. ready must have room for count
// flags.
int UdpPtpSocketLayer::wait_readable(const int* fds, size_t count, int timeout_ms, bool* ready) {
  pn::EventWait wait;
  for (size_t i = 0; i < count; ++i) {
    ready[i] = false;
    // On this failure the flags after i have not been written yet.
    if (!wait.add(fds[i])) return -1;
  }
  const int n = wait.wait(timeout_ms);
  if (n <= 0) return n;
  // Sockets were added in the order of fds, so index i in the wait is fds[i].
  for (size_t i = 0; i < count; ++i) ready[i] = wait.readable(i);
  return n;
}

long UdpPtpSocketLayer::receive(int fd, uint8_t* buffer, size_t capacity, int64_t& kernel_receive_ns) {
  pn::ReceivedDatagramInfo info;
  // Cleared first, so a caller that gets -1 does not see the time of an earlier datagram.
  kernel_receive_ns = 0;
  if (pn::receive_datagram(fd, buffer, capacity, info) != pn::ReceiveStatus::kDatagram) return -1;
  kernel_receive_ns = info.receive_time_ns;
  return long(info.length);
}

void UdpPtpSocketLayer::close_socket(int fd) { pn::close_socket(fd); }

}  // namespace kel
