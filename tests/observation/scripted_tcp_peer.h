#pragma once
// A TCP peer on 127.0.0.1 that plays a script to each client it accepts: it reads what the client
// sends (until an empty line, or for a short while), then sends the script's pieces with their
// pauses, and finally closes or holds the connection open until it is stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kel::test {

struct ScriptStep {
  std::string bytes;
  int pause_before_ms = 0;
};

// What the peer reads before it answers.
enum class PeerRead {
  kNothing,  // answers at once
  kOnce,     // one receive (waiting at most 1 s), as the driver's IPC port does
  kHead,     // up to the request's empty line (at most 1 s)
};

struct PeerScript {
  std::vector<ScriptStep> steps;
  bool close_after = true;       // false: hold the connection until stop()
  PeerRead read = PeerRead::kHead;
  int repeat_last_every_ms = 0;  // >0: after the steps, send the last step again at this period ...
  int repeat_for_ms = 8000;      // ... for at most this long, or until stop()
};

class ScriptedTcpPeer {
 public:
  // Listens on 127.0.0.1:port (0: a free port) and serves clients one at a time.
  explicit ScriptedTcpPeer(PeerScript script, uint16_t port = 0) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 8) != 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedTcpPeer() { stop(); }
  ScriptedTcpPeer(const ScriptedTcpPeer&) = delete;
  ScriptedTcpPeer& operator=(const ScriptedTcpPeer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // Ends the serving thread and closes every socket.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }
  // What the clients sent, one text per connection.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  bool stopping() const { return stopping_.load(); }

  // Sleeps ms in short steps; false when stopped meanwhile.
  bool pause(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (stopping()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping();
  }

  void serve() {
    while (!stopping()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      play(fd);
      ::close(fd);
    }
  }

  void play(int fd) {
    std::string request;
    if (script_.read != PeerRead::kNothing) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until && !stopping()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, size_t(n));
        if (script_.read == PeerRead::kOnce) break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    for (const ScriptStep& step : script_.steps) {
      if (!pause(step.pause_before_ms)) return;
      if (!step.bytes.empty() && ::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0) return;
    }
    if (script_.repeat_last_every_ms > 0 && !script_.steps.empty()) {
      const std::string& bytes = script_.steps.back().bytes;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(script_.repeat_for_ms);
      while (std::chrono::steady_clock::now() < until && pause(script_.repeat_last_every_ms))
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return;
    }
    if (!script_.close_after)
      while (pause(20)) {
      }
  }

  PeerScript script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace kel::test
