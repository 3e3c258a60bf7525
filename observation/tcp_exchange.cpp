#include "observation/tcp_exchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kel::driver {
namespace {

timeval to_timeval(int timeout_ms) {
  if (timeout_ms < 0) timeout_ms = 0;
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  return tv;
}

// poll() for events on fd up to timeout_ms; the revents seen, 0 on time-out, -1 on error. poll
// takes any descriptor number, where select's fixed set would be overrun by a high one.
int wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  return rc == 0 ? 0 : p.revents;
}

}  // namespace

std::string send_request_with_timeout(int fd, std::string_view request, int timeout_ms, size_t max_reply) {
  if (fd < 0) return {};
  const timeval tv = to_timeval(timeout_ms);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return {};
    sent += size_t(n);
  }
  const int revents = wait_for(fd, POLLIN, timeout_ms);
  if (revents <= 0 || (revents & POLLNVAL)) return {};
  std::vector<char> buffer(max_reply + 1, 0);
  const ssize_t n = ::recv(fd, buffer.data(), max_reply, 0);
  if (n <= 0) return {};
  return std::string(buffer.data(), size_t(n));
}

void close_fd(int& fd) {
  if (fd != -1) ::close(fd);
  fd = -1;
}

}  // namespace kel::driver
