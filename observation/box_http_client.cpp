/*
 * Carries out one HTTP exchange on a fresh TCP socket. http_request turns the host literal into an
 * address, connects, sends the text from build_http_request, gathers bytes until the peer closes
 * or time runs out, and hands them to parse_http_reply. A deadline fixed at the start bounds the
 * reading loop.
 */
#include "observation/box_http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "observation/route_interface_binding.h"
#include "platform/net/connect_with_timeout.h"

namespace kel::driver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReceiveChunk = 8192;

// Owns the descriptor, so every return after the socket is opened closes it. Copies are forbidden
// because a second close could hit a descriptor number already reused elsewhere.
class SocketCloser {
 public:
  explicit SocketCloser(int fd) : fd_(fd) {}
  ~SocketCloser() { ::close(fd_); }
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;

 private:
  int fd_;
};

// Whole milliseconds left, rounded down, so under one millisecond counts as none; the cap keeps
// the value within int.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : int(std::min<int64_t>(left, 1 << 30));
}

// poll() for events on fd up to timeout_ms; the revents seen, 0 on time-out or error.
int wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc <= 0 ? 0 : p.revents;
}

}  // namespace

std::string build_http_request(std::string_view method, std::string_view host, uint16_t port, std::string_view path,
                               std::string_view body) {
  std::string text;
  text.reserve(method.size() + path.size() + host.size() + body.size() + 96);
  text.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(host).append(":");
  text.append(std::to_string(port)).append("\r\n");
  // An empty POST still states a length of 0, while an empty GET carries no such line.
  if (!body.empty() || method == "POST") text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  text.append("Connection: close\r\n\r\n").append(body);
  return text;
}

std::optional<HttpReply> http_request(std::string_view method, const std::string& host, uint16_t port,
                                      std::string_view path, int32_t timeout_ms, std::string_view body,
                                      size_t max_reply_bytes) {
  const auto destination = parse_ipv4_literal(host);
  if (!destination) return std::nullopt;
  const int timeout = std::max<int32_t>(timeout_ms, 0);
  // Connecting and sending use up the same budget: with a time-out of 500 the deadline is 1000 ms
  // away, and if those steps take 400, reading has 600 left, at most 500 per wait.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(2 * int64_t(timeout));

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  SocketCloser closer(fd);
  // Must come before the connection is made, as that fixes the local address.
  bind_to_route_interface(fd, host, 0, false);

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = *destination;
  if (!platform::net::connect_with_timeout(fd, peer, std::chrono::milliseconds(timeout))) return std::nullopt;
  timeval tv{};
  tv.tv_sec = timeout / 1000;
  tv.tv_usec = (timeout % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  const std::string request = build_http_request(method, host, port, path, body);
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return std::nullopt;

  std::string received;
  char chunk[kReceiveChunk];
  for (;;) {
    // Each wait is bounded by the time-out and by what is left of the call's deadline, so a peer
    // that trickles bytes cannot hold the caller longer than twice the time-out.
    const int wait = std::min(timeout, remaining_ms(deadline));
    // Hang-up and error also lead to recv, which picks up remaining bytes or the error. Running
    // out of time only ends the loop, so what has arrived is still parsed.
    if (wait <= 0 || !(wait_for(fd, POLLIN, wait) & (POLLIN | POLLHUP | POLLERR))) break;
    // Does not block even if poll reported readiness in vain; the loop then waits again under the
    // deadline.
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    received.append(chunk, size_t(n));
    // Tested after appending, so the buffer can pass the cap by at most one chunk before the call
    // fails.
    if (received.size() > max_reply_bytes) return std::nullopt;
  }
  return parse_http_reply(received);
}

}  // namespace kel::driver
