/*
 * Puts the socket into non-blocking mode, starts the connect and, when that is still in progress,
 * polls for writability until the time runs out. The socket's pending error then decides the
 * outcome, and the saved flags go back before it is returned. connect_with_timeout reduces the
 * same path to a bool.
 */
#include "platform/net/connect_with_timeout.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kel::platform::net {
namespace {

ConnectOutcome outcome_of_error(int error) {
  return error == ECONNREFUSED ? ConnectOutcome::kRefused : ConnectOutcome::kFailed;
}

}  // namespace

ConnectOutcome connect_within(int fd, const sockaddr_in& address, std::chrono::milliseconds timeout) {
  if (fd < 0) return ConnectOutcome::kFailed;
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return ConnectOutcome::kFailed;
  const int wait_ms = timeout.count() < 0 ? 0 : int(timeout.count());
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  ConnectOutcome outcome = rc == 0 ? ConnectOutcome::kConnected : outcome_of_error(errno);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, wait_ms);
    } while (ready < 0 && errno == EINTR);
    outcome = ready == 0 ? ConnectOutcome::kTimedOut : ConnectOutcome::kFailed;
    if (ready > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) && !(p.revents & POLLNVAL)) {
      // Waking up does not prove success, since a failed connect also makes the socket ready.
      // SO_ERROR tells them apart: ECONNREFUSED there gives kRefused, 0 together with POLLOUT
      // gives kConnected.
      int pending = 0;
      socklen_t length = sizeof pending;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0) {
        if (pending != 0) outcome = outcome_of_error(pending);
        else if (p.revents & POLLOUT) outcome = ConnectOutcome::kConnected;
      }
    }
  }
  // After a timeout the attempt is not cancelled here; fd stays open and remains the caller's to
  // close.
  if (::fcntl(fd, F_SETFL, flags) != 0) return ConnectOutcome::kFailed;
  return outcome;
}

bool connect_with_timeout(int fd, const sockaddr_in& address, std::chrono::milliseconds timeout) {
  return connect_within(fd, address, timeout) == ConnectOutcome::kConnected;
}

}  // namespace kel::platform::net
