/*
 * Serves HTTP on one background thread, one connection at a time: start binds and launches loop,
 * loop accepts, and serve reads one request, calls the handler and sends its answer before the
 * connection is closed. A slow exchange therefore holds up the clients behind it. The waits for
 * the network last at most 100 ms each and running_ is checked between them, which is how stop
 * gets the thread to end.
 */
#include "tools/emu-support/http_service_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/http/http_request_reader.h"

namespace kel::emu {
namespace {

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// send may take only part of the bytes, so it is repeated from where it stopped. MSG_NOSIGNAL
// makes a closed connection a plain false instead of a SIGPIPE.
bool send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string http_reply_bytes(int status, const char* content_type, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

HttpServiceLoop::HttpServiceLoop(Handler handler)
    : handler_(std::move(handler)) {}

HttpServiceLoop::~HttpServiceLoop() { stop(); }

// bind_address is in network byte order and port in host order. On a loop that is already running
// this returns true and ignores the arguments.
bool HttpServiceLoop::start(uint32_t bind_address, uint16_t port, std::string* error) {
  if (running_.load()) return true;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("http socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = bind_address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    *error = "http port " + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // With port 0 the system picks a free port, so the real number is read back from the socket.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  listen_fd_ = fd;
  // Set before the thread starts, since loop would otherwise see false and return at once.
  running_.store(true);
  thread_ = std::thread([this] { loop(); });
  return true;
}

void HttpServiceLoop::stop() {
  running_.store(false);
  // The thread is joined before the socket is closed, so loop can't poll or accept on a closed
  // descriptor.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void HttpServiceLoop::loop() {
  while (running_.load(std::memory_order_relaxed)) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void HttpServiceLoop::serve(int fd) {
  using Clock = std::chrono::steady_clock;
  using kel::driver::HttpRequestReader;
  // One deadline covers the whole request, so a client that sends a byte now and then can't extend
  // it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestDeadlineMs);
  HttpRequestReader reader;
  char buffer[HttpRequestReader::kReadBytes];
  while (reader.state() == HttpRequestReader::State::kNeedMore) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !running_.load(std::memory_order_relaxed)) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left < 100 ? left : 100)) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A close or an error ends the reading; the reader is told and its state then decides whether
    // anything is answered.
    if (n <= 0) {
      reader.peer_closed();
      break;
    }
    reader.append(buffer, static_cast<size_t>(n));
  }
  if (reader.state() == HttpRequestReader::State::kTooLarge) {
    send_all(fd, http_reply_bytes(413, "application/json", "{\"ok\":false}"));
    return;
  }
  if (reader.state() == HttpRequestReader::State::kBadRequest) {
    send_all(fd, http_reply_bytes(400, "application/json", "{\"ok\":false}"));
    return;
  }
  if (reader.state() != HttpRequestReader::State::kComplete) return;
  HttpConnectionEnds ends;
  sockaddr_in peer{};
  socklen_t peer_length = sizeof peer;
  // If the lookup fails, the handler simply gets the field's default value.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0) ends.peer_address = peer.sin_addr.s_addr;
  sockaddr_in local{};
  socklen_t local_length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0) ends.local_address = local.sin_addr.s_addr;
  // The handler runs on the loop's thread, so state it shares with other threads needs its own
  // protection.
  const HttpAnswer answer = handler_(reader.text(), ends);
  if (answer.silent) {
    // Nothing is sent: the connection stays open and its input is discarded until the client
    // closes, the hold time ends or stop is called.
    const auto hold_end = Clock::now() + std::chrono::milliseconds(kSilentHoldMs);
    while (running_.load(std::memory_order_relaxed) && Clock::now() < hold_end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
    return;
  }
  // The answer goes out one byte per interval: 100 bytes at 20 ms take about 2 seconds. stop may
  // have to wait for the current interval to end.
  if (answer.trickle_byte_ms > 0) {
    for (const char c : answer.bytes) {
      if (!running_.load(std::memory_order_relaxed) || !send_all(fd, std::string(1, c))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(answer.trickle_byte_ms));
    }
    return;
  }
  // One send, so a client that takes a single receive gets the whole reply.
  send_all(fd, answer.bytes);
}

}  // namespace kel::emu
