/*
 * Finds out whether an HTTP server answers on a loopback port, using a non-blocking socket and a
 * minimal request. The URL is taken apart and vetted before a socket exists; connecting and
 * receiving then share one deadline, so the timeout bounds them together. The error text is set in
 * advance to what a failure in the coming phase means and is cleared on success.
 */
#include "platform/loopback_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kel::platform {
namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The result stops at 0 because poll takes a negative timeout as waiting without end.
  return left > 0 ? static_cast<int>(left) : 0;
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms_left(deadline));
    // poll also reports errors and hang-ups here, so true means only that something happened; the
    // caller learns the outcome from SO_ERROR or recv.
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

}  // namespace

bool probe_loopback_url(const std::string& url, std::chrono::milliseconds timeout, std::string* error) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) {
    *error = "unsupported address";
    return false;
  }
  const size_t slash = url.find('/', scheme.size());
  const std::string authority = url.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
  const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  const size_t colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  uint32_t port = 80;
  if (colon != std::string::npos) {
    const std::string digits = authority.substr(colon + 1);
    // The length and digit tests come first, so stoul gets at most five digits and cannot throw.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(digits) > 65535) {
      *error = "bad port";
      return false;
    }
    port = static_cast<uint32_t>(std::stoul(digits));
  }
  if (host != "localhost" && host != "127.0.0.1") {
    *error = "not a loopback address";
    return false;
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = "no socket";
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  *error = "Could not connect to the server.";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 || errno == EINPROGRESS) {
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    // Writability shows only that the connection attempt has ended; SO_ERROR tells whether it
    // succeeded.
    if (wait_for(fd, POLLOUT, deadline) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 &&
        so_error == 0) {
      const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        *error = "The request timed out.";
        char head[8] = {};
        size_t got = 0;
        // The reply may arrive in pieces, so seven bytes are gathered. The status code is not
        // read: a 404 reply counts as an answer too.
        while (got < 7 && wait_for(fd, POLLIN, deadline)) {
          const ssize_t n = ::recv(fd, head + got, 7 - got, 0);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        ok = got == 7 && std::string(head, 7) == "HTTP/1.";
      }
    }
  }
  ::close(fd);
  if (ok) error->clear();
  return ok;
}

}  // namespace kel::platform
