#include "tools/kel-box-emu/box_http_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/http/http_request_reader.h"
#include "tools/kel-box-emu/box_telemetry_json.h"

namespace kel::boxemu {
namespace {

std::string box_http_reply(int status, const char* reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

const char* box_reason(int status) {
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

// Sends every byte unless the peer goes away or stop is raised; false when it did not finish.
bool send_all_bytes(int fd, const char* data, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    const ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

BoxHttpService::BoxHttpService(const BoxOptions& options) : options_(options), diag_routes_(options.diag, options.name) {}

BoxHttpService::~BoxHttpService() { stop(); }

bool BoxHttpService::start(uint32_t bind_address, uint16_t port, std::string* error) {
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
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  listen_fd_ = fd;
  running_.store(true);
  thread_ = std::thread([this] { loop(); });
  return true;
}

void BoxHttpService::stop() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void BoxHttpService::publish(const BoxReport& report) {
  std::lock_guard<std::mutex> lock(report_mutex_);
  report_ = report;
}

std::string BoxHttpService::reply_for(const std::string& request, const HttpFault** fault) {
  *fault = nullptr;
  const size_t line_end = request.find("\r\n");
  const std::string line = request.substr(0, line_end);
  const size_t first = line.find(' ');
  const size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  if (second == std::string::npos) return box_http_reply(400, box_reason(400), "{\"ok\":false}");
  std::string path = line.substr(first + 1, second - first - 1);
  path = path.substr(0, path.find('?'));
  for (const HttpFault& f : options_.http_faults)
    if (f.path == path) *fault = &f;
  if (*fault && (*fault)->kind == HttpFault::Kind::kStatus)
    return box_http_reply((*fault)->status, box_reason((*fault)->status), "{\"ok\":false,\"error\":\"scripted\"}");

  if (*fault && (*fault)->kind == HttpFault::Kind::kNotJson)
    return box_http_reply(200, "OK", "<html><body>scripted</body></html>");
  if (const std::optional<BoxDiagReply> diag = diag_routes_.answer(line.substr(0, first), line.substr(first + 1, second - first - 1)))
    return box_http_reply(diag->status, box_reason(diag->status), diag->body);

  std::string body;
  {
    std::lock_guard<std::mutex> lock(report_mutex_);
    if (path == "/api/v1/telemetry")
      body = box_telemetry_json(report_, options_, diag_routes_.telemetry_request());
    else if (path == "/api/v1/health")
      body = box_health_json(report_);
    else if (path == "/api/v1/card")
      body = box_card_json(report_, options_);
  }
  if (*fault && (*fault)->kind == HttpFault::Kind::kOversize)
    body = "{\"ok\":true,\"pad\":\"" + std::string(kOversizeBytes, 'x') + "\"}";
  if (body.empty()) return box_http_reply(404, box_reason(404), "{\"ok\":false,\"error\":\"not_found\"}");
  return box_http_reply(200, "OK", body);
}

void BoxHttpService::loop() {
  while (running_.load(std::memory_order_relaxed)) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void BoxHttpService::serve(int fd) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestDeadlineMs);
  kel::driver::HttpRequestReader reader;
  char buffer[kel::driver::HttpRequestReader::kReadBytes];
  while (reader.state() == kel::driver::HttpRequestReader::State::kNeedMore) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !running_.load(std::memory_order_relaxed)) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left < 100 ? left : 100)) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      reader.peer_closed();
      break;
    }
    reader.append(buffer, static_cast<size_t>(n));
  }
  switch (reader.state()) {
    case kel::driver::HttpRequestReader::State::kComplete: break;
    case kel::driver::HttpRequestReader::State::kTooLarge: {
      const std::string reply = box_http_reply(413, box_reason(413), "{\"ok\":false}");
      send_all_bytes(fd, reply.data(), reply.size());
      return;
    }
    case kel::driver::HttpRequestReader::State::kBadRequest: {
      const std::string reply = box_http_reply(400, box_reason(400), "{\"ok\":false}");
      send_all_bytes(fd, reply.data(), reply.size());
      return;
    }
    default: return;
  }
  const HttpFault* fault = nullptr;
  const std::string reply = reply_for(reader.text(), &fault);
  if (fault && fault->kind == HttpFault::Kind::kSilent) {
    // Hold the connection without a byte until the client gives up or the hold ends.
    const auto hold_end = Clock::now() + std::chrono::milliseconds(kSilentHoldMs);
    while (running_.load(std::memory_order_relaxed) && Clock::now() < hold_end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
    return;
  }
  if (fault && fault->kind == HttpFault::Kind::kTrickle) {
    for (const char c : reply) {
      if (!running_.load(std::memory_order_relaxed) || !send_all_bytes(fd, &c, 1)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(kTrickleByteMs));
    }
    return;
  }
  // One send, so a client that takes a single receive gets the whole reply.
  send_all_bytes(fd, reply.data(), reply.size());
}

}  // namespace kel::boxemu
