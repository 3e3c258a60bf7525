/*
 * Sends one HTTP request to the mixer server on loopback and reads the reply until the server
 * closes the connection. mixer_server_request takes the port and token from the environment,
 * mixer_request_text builds the bytes, and mixer_exchange connects, sends, receives and hands the
 * result to parse_mixer_reply. The connected and timed-out flags let a caller tell a server that
 * is absent from one that is slow or fails after connecting.
 */
#include "panel/modules/mixer_server_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "panel/modules/mixer_port.h"
#include "panel/modules/mixer_reply.h"
#include "platform/net/connect_with_timeout.h"

namespace kel::driver::modules {
namespace {

using Clock = std::chrono::steady_clock;

// Owns the descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same descriptor.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Limits each single send or recv, not the whole exchange. 2500 ms becomes 2 s and 500000 µs,
// since tv_usec must stay below one million.
void set_io_timeout(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Connects to the mixer server's port on loopback within connect_ms; the socket is left blocking.
platform::net::ConnectOutcome connect_to_mixer(int fd, uint16_t port, int connect_ms) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return platform::net::connect_within(fd, address, std::chrono::milliseconds(connect_ms));
}

}  // namespace

// Content-Length counts the bytes of body. "Connection: close" asks the server to end the
// connection after replying, which is how the receive loop learns that the reply is complete.
std::string mixer_request_text(const std::string& method, const std::string& path, const std::string& body,
                               uint16_t port, const std::string& token) {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n";
  if (!token.empty()) text += "x-kel-token: " + token + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

bool mixer_exchange(uint16_t port, const std::string& request, const MixerRequestLimits& limits, bool& connected,
                    int& status, std::string& reply_body, bool* connect_timed_out) {
  connected = false;
  status = 0;
  reply_body.clear();
  if (connect_timed_out != nullptr) *connect_timed_out = false;
  if (port == 0) return false;
  // Counted from before the connection, so connecting uses up part of it. It is checked only
  // between calls, so a blocking send or recv can run past it by up to its own limit.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits.overall_ms);
  Socket socket;
  const int fd = socket.fd();
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const platform::net::ConnectOutcome outcome = connect_to_mixer(fd, port, limits.connect_ms);
  if (outcome != platform::net::ConnectOutcome::kConnected) {
    if (connect_timed_out != nullptr) *connect_timed_out = outcome == platform::net::ConnectOutcome::kTimedOut;
    return false;
  }
  set_io_timeout(fd, limits.io_ms);
  // Set before the first byte goes out: a later failure returns false with connected still true,
  // which reload_mixer_modules treats as a failed reload rather than an absent server.
  connected = true;

  size_t sent = 0;
  while (sent < request.size()) {
    if (Clock::now() >= deadline) return false;
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that could end the process. A partial send only moves the offset forward.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }

  std::string received;
  char chunk[4096];
  // The size is checked before each read, so received can exceed reply_cap by at most one chunk.
  while (received.size() <= limits.reply_cap) {
    if (Clock::now() >= deadline) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // An expired receive timeout also lands here, and what was received so far is dropped.
    if (n < 0) return false;
    if (n == 0) break;
    received.append(chunk, static_cast<size_t>(n));
  }
  return parse_mixer_reply(received, status, reply_body);
}

bool mixer_server_request(const std::string& method, const std::string& path, const std::string& body,
                          bool& connected, int& status, std::string& reply_body, bool* connect_timed_out) {
  // Read once, so the connection and the Host header use the same port. A port of 0 makes
  // mixer_exchange return before it opens a socket.
  const uint16_t port = mixer_modules_port();
  const char* token = std::getenv("KEL_CONTROL_TOKEN");
  return mixer_exchange(port, mixer_request_text(method, path, body, port, token != nullptr ? token : ""),
                        MixerRequestLimits{}, connected, status, reply_body, connect_timed_out);
}

}  // namespace kel::driver::modules
