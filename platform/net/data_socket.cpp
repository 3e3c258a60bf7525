/*
 * Opens and binds the UDP socket, ties a socket to one interface, and asks the routing table which
 * local address leads to a peer. open_data_socket records the failed step with its errno and hands
 * the descriptor over through the result once binding has worked, so from then on the caller
 * closes it. The other two functions are independent of it and keep no state.
 */
#include "platform/net/data_socket.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/batch_receive.h"

namespace kel::platform::net {

DataSocketResult open_data_socket(const DataSocketOptions& options) {
  DataSocketResult result;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    result.failure = DataSocketFailure::kSocket;
    result.error = errno;
    return result;
  }
  if (options.buffer_bytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options.buffer_bytes, sizeof options.buffer_bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.buffer_bytes, sizeof options.buffer_bytes);
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(options.port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    result.failure = DataSocketFailure::kBind;
    // errno is saved before close, which may overwrite it.
    result.error = errno;
    result.address_in_use = result.error == EADDRINUSE;
    ::close(fd);
    return result;
  }
  // With options.port 0 the system picks a free port, so the number has to be read back from the
  // socket.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  result.bound_port = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0 ? ntohs(bound.sin_port)
                                                                                        : options.port;
  if (options.receive_timeout_us != 0) {
    // The timeout is split because tv_usec must stay below one million: 1500000 gives 1 second and
    // 500000 microseconds.
    timeval tv{};
    tv.tv_sec = time_t(options.receive_timeout_us / 1'000'000u);
    tv.tv_usec = suseconds_t(options.receive_timeout_us % 1'000'000u);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  if (options.receive_timestamps) enable_receive_timestamps(fd);
  result.fd = fd;
  return result;
}

bool bind_socket_to_interface(int fd, uint32_t ifindex) {
  if (fd < 0) return false;
  const int index = int(ifindex);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0) return true;
  // ENOPROTOOPT means the option itself is unknown, so the name is tried; another error is a real
  // refusal of this interface.
  if (errno != ENOPROTOOPT) return false;
  // Kernels before 5.0 know the interface only by name.
  char name[IF_NAMESIZE] = {};
  if (ifindex != 0 && ::if_indextoname(ifindex, name) == nullptr) return false;
  // A zero option length removes the tie, which is how ifindex 0 is handled on this path.
  return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, socklen_t(ifindex != 0 ? sizeof name : 0)) == 0;
}

uint32_t local_address_toward(uint32_t address, uint16_t port) {
  if (address == 0) return 0;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  // Connecting needs a nonzero port, though no datagram goes to it; 9 merely fills the gap.
  to.sin_port = htons(port != 0 ? port : 9);
  uint32_t local = 0;
  // On a UDP socket connect sends nothing: it fixes the peer and makes the system choose the route
  // and source address, which getsockname then reads.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0) local = self.sin_addr.s_addr;
  }
  ::close(fd);
  return local;
}

}  // namespace kel::platform::net
