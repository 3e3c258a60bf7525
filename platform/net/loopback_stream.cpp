#include "platform/net/loopback_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kel::platform::net {
namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

int open_loopback_listener(uint16_t port, int backlog, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno_text("socket");
    return -1;
  }
  // The message is built before close, which could change errno.
  const auto fail = [&](const std::string& what) {
    error = errno_text(what);
    ::close(fd);
    return -1;
  };
  const int one = 1;
  // Lets the port be bound again while old connections on it linger in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("SO_REUSEADDR");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail("O_NONBLOCK");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("bind 127.0.0.1:" + std::to_string(port));
  }
  if (::listen(fd, backlog) != 0) return fail("listen");
  return fd;
}

int accept_connection(int listen_fd, AcceptStatus& status) {
  // The accepted socket does not inherit O_NONBLOCK on Linux, which is why the reads and writes
  // below pass MSG_DONTWAIT.
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    status = AcceptStatus::kAccepted;
    return fd;
  }
  // ECONNABORTED means the client left before being accepted, so the listener itself is still
  // usable.
  const bool nothing = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED;
  status = nothing ? AcceptStatus::kNone : AcceptStatus::kFailed;
  return -1;
}

long read_available(int fd, void* buffer, size_t capacity) {
  // 0 means the peer finished sending; -1 with EAGAIN means nothing has arrived yet.
  return long(::recv(fd, buffer, capacity, MSG_DONTWAIT));
}

long write_available(int fd, const void* data, size_t length) {
  // May take fewer bytes than length; MSG_NOSIGNAL turns a vanished peer into EPIPE instead of
  // SIGPIPE.
  return long(::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT));
}

void shutdown_sending(int fd) { ::shutdown(fd, SHUT_WR); }

}  // namespace kel::platform::net
