/*
 * Connects with the socket switched to non-blocking mode, so that poll can limit the wait, and
 * then puts the old flags back.
 */
#include "cli/commands/connect_with_timeout.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kel::cli {

bool connect_with_timeout(int fd, const sockaddr_in& address, std::chrono::milliseconds timeout) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, int(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc > 0 && (p.revents & POLLOUT) && !(p.revents & POLLNVAL)) {
      int pending = 0;
      socklen_t length = sizeof pending;
      // Writability only says that the attempt has ended, and a refused connection ends it too; a
      // pending error of 0 is what means success.
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return connected;
}

}  // namespace kel::cli
