#pragma once
// A raw TCP client for the panel server tests: sends bytes as given and reads the reply to the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

namespace kel::test {

// A connection to 127.0.0.1:port; every read waits at most read_limit.
class PanelHttpClient {
 public:
  explicit PanelHttpClient(uint16_t port, std::chrono::milliseconds read_limit = std::chrono::seconds(10)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) {
      const timeval tv{static_cast<time_t>(read_limit.count() / 1000),
                       static_cast<suseconds_t>((read_limit.count() % 1000) * 1000)};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
  }
  ~PanelHttpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  PanelHttpClient(const PanelHttpClient&) = delete;
  PanelHttpClient& operator=(const PanelHttpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all bytes; false when the connection refused them.
  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Ends the sending side (the server sees the peer close).
  void close_sending() { ::shutdown(fd_, SHUT_WR); }
  // Everything the server sends until it closes (or the read limit passes); timed_out() tells which.
  std::string read_all() {
    std::string out;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        timed_out_ = true;
        break;
      }
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  bool timed_out() const { return timed_out_; }

 private:
  int fd_ = -1;
  bool timed_out_ = false;
};

// One reply split into its parts.
struct ParsedReply {
  int status = 0;
  std::string head;
  std::string body;
  std::string header(const std::string& name) const {
    const std::string needle = "\r\n" + name + ": ";
    const size_t at = head.find(needle);
    if (at == std::string::npos) return {};
    const size_t begin = at + needle.size();
    return head.substr(begin, head.find("\r\n", begin) - begin);
  }
};

inline ParsedReply parse_reply(const std::string& raw) {
  ParsedReply r;
  const size_t blank = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || blank == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, blank + 2);
  r.body = raw.substr(blank + 4);
  return r;
}

// Sends one request on a new connection and returns the parsed reply.
inline ParsedReply http_exchange(uint16_t port, const std::string& request) {
  PanelHttpClient client(port);
  if (!client.connected() || !client.send(request)) return {};
  return parse_reply(client.read_all());
}

}  // namespace kel::test
