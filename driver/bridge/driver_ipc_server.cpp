#include "driver/bridge/driver_ipc_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>

#include "driver/bridge/ipc_command_match.h"
#include "driver/bridge/ipc_request_answer.h"

namespace kel::driver {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int kSendFlags = MSG_DONTWAIT;
#endif

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void prepare_descriptor(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

// Drops request bytes that are already queued (at most kDiscardLimitBytes), so that closing does
// not reset the connection under a reply the client has not read yet.
void discard_unread(int fd, size_t limit) {
  char sink[4096];
  size_t dropped = 0;
  while (dropped < limit) {
    const ssize_t n = ::recv(fd, sink, std::min(sizeof sink, limit - dropped), MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
}

}  // namespace

DriverIpcServer::DriverIpcServer(IDriverIpcHandler& handler, int request_deadline_ms)
    : handler_(handler), request_deadline_ms_(request_deadline_ms) {}

DriverIpcServer::~DriverIpcServer() { stop(); }

std::string DriverIpcServer::last_error() const {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  return last_error_;
}

bool DriverIpcServer::start(uint16_t port) {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (running_.load(std::memory_order_acquire)) {
    last_error_ = "already running";
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    last_error_ = errno_text("socket");
    return false;
  }
  const auto fail = [&](const char* what) {
    last_error_ = errno_text(what);
    ::close(fd);
    return false;
  };
  prepare_descriptor(fd);
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("SO_REUSEADDR");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail("O_NONBLOCK");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(("bind 127.0.0.1:" + std::to_string(port)).c_str());
  }
  if (::listen(fd, kListenBacklog) != 0) return fail("listen");

  listen_fd_ = fd;
  running_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread(&DriverIpcServer::serve_loop, this);
  } catch (const std::system_error& e) {
    running_.store(false, std::memory_order_release);
    listen_fd_ = -1;
    last_error_ = std::string("thread: ") + e.what();
    ::close(fd);
    return false;
  }
  last_error_.clear();
  return true;
}

void DriverIpcServer::stop() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (!running_.exchange(false, std::memory_order_acq_rel)) return;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void DriverIpcServer::serve_loop() {
  std::array<pollfd, kMaxPendingConnections + 1> waiting{};
  while (running_.load(std::memory_order_acquire)) {
    waiting[0] = pollfd{listen_fd_, POLLIN, 0};
    const auto now = Clock::now();
    int timeout_ms = kAcceptWaitMs;
    for (size_t i = 0; i < pending_count_; ++i) {
      waiting[i + 1] = pollfd{pending_[i].fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pending_[i].deadline - now).count();
      timeout_ms = std::min(timeout_ms, static_cast<int>(std::clamp<long long>(left + 1, 0, kWaitSliceMs)));
    }
    const int ready = ::poll(waiting.data(), static_cast<nfds_t>(pending_count_ + 1), timeout_ms);
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));

    // Answer what has arrived, close what is overdue; the rest keeps its slot and its order.
    const auto after = Clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < pending_count_; ++i) {
      const Pending p = pending_[i];
      if (ready > 0 && waiting[i + 1].revents != 0) {
        answer_connection(p.fd);
      } else if (after >= p.deadline) {
        timed_out_.fetch_add(1, std::memory_order_relaxed);
        ::close(p.fd);
      } else {
        pending_[kept++] = p;
      }
    }
    pending_count_ = kept;
    if (ready > 0 && waiting[0].revents != 0) accept_connections();
  }
  close_pending();
}

void DriverIpcServer::accept_connections() {
  for (;;) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      // Out of descriptors and the like: the backlog stays readable, so do not spin on it.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));
      }
      return;
    }
    accepted_.fetch_add(1, std::memory_order_relaxed);
    prepare_descriptor(fd);
    if (pending_count_ == kMaxPendingConnections) {
      // Every slot waits on a silent client: the oldest gives way, so silence cannot hold the port.
      ::close(pending_[0].fd);
      evicted_.fetch_add(1, std::memory_order_relaxed);
      std::move(pending_.begin() + 1, pending_.begin() + pending_count_, pending_.begin());
      --pending_count_;
    }
    pending_[pending_count_++] = Pending{fd, Clock::now() + std::chrono::milliseconds(request_deadline_ms_)};
  }
}

void DriverIpcServer::close_pending() {
  for (size_t i = 0; i < pending_count_; ++i) ::close(pending_[i].fd);
  pending_count_ = 0;
}

void DriverIpcServer::answer_connection(int fd) {
  char request[kIpcMaxRequestBytes];
  const ssize_t received = ::recv(fd, request, sizeof request, MSG_DONTWAIT);
  if (received <= 0) {
    ::close(fd);
    return;
  }
  std::string reply;
  try {
    reply = answer_ipc_request(std::string_view(request, static_cast<size_t>(received)), handler_);
  } catch (...) {
    handler_failures_.fetch_add(1, std::memory_order_relaxed);
    ::close(fd);
    return;
  }
  if (::send(fd, reply.data(), reply.size(), kSendFlags) > 0) replies_.fetch_add(1, std::memory_order_relaxed);
  if (static_cast<size_t>(received) == sizeof request) {
    ::shutdown(fd, SHUT_WR);
    discard_unread(fd, kDiscardLimitBytes);
  }
  ::close(fd);
}

}  // namespace kel::driver
