#include "platform/net/connect_with_timeout.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kel::platform::net {

bool connect_with_timeout(int fd, const sockaddr_in& address, std::chrono::milliseconds timeout) {
  if (fd < 0) return false;
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  const int wait_ms = timeout.count() < 0 ? 0 : int(timeout.count());
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  bool connected = rc == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, wait_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready > 0 && (p.revents & POLLOUT) && !(p.revents & POLLNVAL)) {
      int pending = 0;
      socklen_t length = sizeof pending;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0;
    }
  }
  const bool restored = ::fcntl(fd, F_SETFL, flags) == 0;
  return connected && restored;
}

}  // namespace kel::platform::net
