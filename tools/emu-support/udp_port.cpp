/*
 * Owns one non-blocking UDP socket, with fd_ at -1 while none is open. open sets up a new
 * descriptor completely before it gives up the old one, so a failed open leaves the object as it
 * was. A reader waits in wait_readable and then takes datagrams with receive, while send writes
 * through the same descriptor. Nothing here locks these fields.
 */
#include "tools/emu-support/udp_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/net/udp_socket_options.h"

namespace kel::emu {
namespace pn = kel::platform::net;

namespace {

constexpr uint32_t kReceiveTimeoutUs = 20'000;

}  // namespace

UdpPort::~UdpPort() { close(); }

// send_from_ is kept, so a port opened again still sends from the address set earlier.
void UdpPort::close() {
  pn::close_socket(fd_);
  fd_ = -1;
  port_ = 0;
}

// The sending address travels with its socket.
void UdpPort::swap(UdpPort& other) {
  std::swap(fd_, other.fd_);
  std::swap(port_, other.port_);
  std::swap(send_from_, other.send_from_);
}

bool UdpPort::open(uint32_t address, uint16_t port, std::string* error, int buffer_bytes) {
  std::string reason;
  const int fd = pn::open_udp_socket(reason);
  if (fd < 0) {
    *error = reason;
    return false;
  }
  const int size = buffer_bytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  bool bound = false;
  if (address == 0) {
    bound = pn::bind_wildcard(fd, port, reason);
  } else {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = address;
    sin.sin_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0;
    // errno is read at once, before a later call can change it.
    if (!bound) reason = std::string("bind: ") + std::strerror(errno);
  }
  // Reads never block: the loop waits in wait_readable(), and the time-out guards the rest.
  const int flags = ::fcntl(fd, F_GETFL);
  // The tests stop at the first failure; a failed fcntl leaves reason empty, which is why the text
  // below has a fallback.
  if (!bound || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      !pn::set_receive_timeout(fd, kReceiveTimeoutUs)) {
    *error = "UDP port " + ipv4_string(address) + ":" + std::to_string(port) + ": " +
             (reason.empty() ? "cannot be set up" : reason);
    pn::close_socket(fd);
    return false;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // For port 0 this finds the port the system picked; if the query fails, the requested number is
  // kept.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) port = ntohs(local.sin_port);
  // Has to come before the assignments, since close() resets fd_ and port_.
  close();
  fd_ = fd;
  port_ = port;
  return true;
}

bool UdpPort::wait_readable(int64_t timeout_ns) const {
  if (fd_ < 0) return false;
  // ppoll rejects a negative time, so a deadline already past becomes a check without waiting.
  if (timeout_ns < 0) timeout_ns = 0;
  pollfd p{fd_, POLLIN, 0};
  // 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
  timespec ts{time_t(timeout_ns / 1'000'000'000), long(timeout_ns % 1'000'000'000)};
  // A pending socket error (an ICMP refusal) also wakes the wait; the next receive takes it.
  return ::ppoll(&p, 1, &ts, nullptr) > 0 && (p.revents & (POLLIN | POLLERR)) != 0;
}

bool UdpPort::receive(uint8_t* buffer, size_t capacity, size_t* length, Endpoint* from) {
  pn::ReceivedDatagramInfo info;
  // Every other status ends here too, with *length and *from untouched.
  if (pn::receive_datagram(fd_, buffer, capacity, info) != pn::ReceiveStatus::kDatagram) return false;
  *length = info.length;
  *from = Endpoint{info.source_address, info.source_port};
  return true;
}

bool UdpPort::send(const uint8_t* data, size_t length, const Endpoint& to) {
  if (fd_ < 0 || !to.valid()) return false;
  return pn::send_datagram(fd_, data, length, to.address, to.port, 0, send_from_);
}

}  // namespace kel::emu
