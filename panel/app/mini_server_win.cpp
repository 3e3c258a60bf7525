#include "panel/app/mini_server_win.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "panel/app/full_driver_status.h"
#include "panel/app/grant_config_worker.h"
#include "common/http/http_request_reader.h"
#include "panel/app/http_response.h"
#include "panel/app/own_page_check.h"
#include "panel/app/panel_api_router.h"
#include "panel/app/request_target.h"
#include "panel/app/static_file.h"
#include "panel/sources/json_escapers.h"

namespace kel::driver {
namespace {

constexpr char kJson[] = "application/json";
constexpr char kText[] = "text/plain";
constexpr size_t kDrainLimitBytes = 256 * 1024;
constexpr std::chrono::milliseconds kDrainTime{200};

bool bind_loopback(int fd, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

// After a refusal sent before the whole request was read: ends our side and reads away what the
// peer still sends (at most kDrainLimitBytes for at most kDrainTime), so that closing does not
// reset the connection before the peer has read the reply.
void drain_after_refusal(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  char buf[4096];
  size_t total = 0;
  while (total < kDrainLimitBytes) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    total += static_cast<size_t>(n);
  }
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

MiniServerWin::MiniServerWin(MiniServerConfig config, std::chrono::milliseconds request_deadline)
    : config_(std::move(config)), request_deadline_(request_deadline), port_(config_.port) {}

MiniServerWin::~MiniServerWin() { stop(); }

bool MiniServerWin::start() {
  if (running_.load(std::memory_order_acquire)) return true;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (!bind_loopback(fd, port_.load()) && !bind_loopback(fd, 0)) {
    ::close(fd);
    return false;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) port_.store(ntohs(bound.sin_port));
  if (::listen(fd, kListenBacklog) != 0) {
    ::close(fd);
    return false;
  }
  listen_socket_.store(static_cast<uint64_t>(fd), std::memory_order_release);
  running_.store(true, std::memory_order_release);
  server_thread_ = std::thread(&MiniServerWin::loop, this);
  return true;
}

void MiniServerWin::stop() {
  if (!running_.exchange(false, std::memory_order_acq_rel)) return;
  const uint64_t fd = listen_socket_.exchange(kNoSocket, std::memory_order_acq_rel);
  if (server_thread_.joinable()) server_thread_.join();
  // Closed only once the thread is gone, so it never waits on a descriptor number reused meanwhile.
  if (fd != kNoSocket) ::close(static_cast<int>(fd));
}

void MiniServerWin::loop() {
  if (!running_.load(std::memory_order_acquire)) return;
  for (;;) {
    const uint64_t listen_fd = listen_socket_.load(std::memory_order_acquire);
    if (listen_fd == kNoSocket) return;
    pollfd p{static_cast<int>(listen_fd), POLLIN, 0};
    const int ready = ::poll(&p, 1, kAcceptWaitMs);
    if (!running_.load(std::memory_order_acquire)) return;
    if (ready <= 0 || !(p.revents & POLLIN)) continue;
    const int connection = ::accept4(static_cast<int>(listen_fd), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // A peer that stops reading cannot hold a reply's write longer than a request may take.
    const timeval send_limit{static_cast<time_t>(request_deadline_.count() / 1000),
                             static_cast<suseconds_t>((request_deadline_.count() % 1000) * 1000)};
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
    bool keep_open = false;
    handle_client(static_cast<uint64_t>(connection), keep_open);
    if (!keep_open) ::close(connection);
  }
}

bool MiniServerWin::read_request(int fd, HttpRequestReader& reader) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + request_deadline_;
  char buf[HttpRequestReader::kReadBytes];
  while (reader.state() == HttpRequestReader::State::kNeedMore) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      if (!reader.received_any()) return false;
      respond(static_cast<uint64_t>(fd), 400, kText, "Bad Request");
      drain_after_refusal(fd);
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kAcceptWaitMs)));
    if (!running_.load(std::memory_order_acquire)) return false;
    if (ready < 0 && errno != EINTR) {
      reader.peer_closed();
      break;
    }
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      reader.peer_closed();
      break;
    }
    reader.append(buf, static_cast<size_t>(n));
  }
  switch (reader.state()) {
    case HttpRequestReader::State::kComplete:
      return true;
    case HttpRequestReader::State::kBadRequest:
      respond(static_cast<uint64_t>(fd), 400, kText, "Bad Request");
      break;
    case HttpRequestReader::State::kTooLarge:
      respond(static_cast<uint64_t>(fd), 413, kJson, "{\"ok\":false,\"error\":\"payload_too_large\"}");
      break;
    default:
      return false;
  }
  drain_after_refusal(fd);
  return false;
}

void MiniServerWin::handle_client(uint64_t connection, bool& keep_open) {
  keep_open = false;
  try {
    HttpRequestReader reader;
    if (!read_request(static_cast<int>(connection), reader)) return;
    dispatch(connection, reader.text(), keep_open);
  } catch (const std::exception&) {
    if (!keep_open) respond(connection, 500, kText, "Internal Server Error");
  }
}

void MiniServerWin::dispatch(uint64_t connection, const std::string& request, bool& keep_open) {
  RequestTarget target;
  if (!parse_request_target(request, &target)) {
    respond(connection, 400, kText, "Bad Request");
    return;
  }
  const std::string& path = target.path;
  const uint16_t bound = port();
  const bool is_post = starts_with(request, "POST ");

  if (starts_with(path, "/api/") && !panel_request_is_own(request, bound)) {
    respond(connection, 403, kJson, "{\"ok\":false,\"error\":\"forbidden\"}");
    return;
  }
  if (path == "/api/panel/grant_config") {
    if (!config_.grant_config) {
      respond(connection, 404, kJson, "{\"ok\":false,\"error\":\"not_found\"}");
    } else if (!is_post) {
      respond(connection, 405, kJson, "{\"ok\":false,\"error\":\"method_not_allowed\"}");
    } else {
      std::thread(grant_config_worker, config_.grant_config, connection, request).detach();
      keep_open = true;
    }
    return;
  }
  PanelApiResponse api{200, {}};
  if (handle_panel_api(request, path, target.query, bound, config_, api)) {
    respond(connection, static_cast<int>(api.status), kJson, api.body);
    return;
  }
  if (path == "/api/status") {
    respond(connection, 200, kJson, config_.status_json ? config_.status_json() : build_full_driver_status_json());
    return;
  }
  if (path == "/api/export_diagnostics") {
    if (!is_post) {
      respond(connection, 405, kJson, "{\"ok\":false,\"error\":\"method_not_allowed\"}");
      return;
    }
    const std::pair<bool, std::string> result =
        config_.export_diagnostics ? config_.export_diagnostics() : std::pair<bool, std::string>{false, "no export runner"};
    const std::string text = escape_json(result.second);
    respond(connection, 200, kJson,
            result.first ? "{\"ok\":true,\"path\":\"" + text + "\"}" : "{\"ok\":false,\"error\":\"" + text + "\"}");
    return;
  }
  const StaticFileReply file = serve_static_file(config_.ui_root, path);
  respond(connection, file.status, file.content_type, file.body);
}

void MiniServerWin::respond(uint64_t connection, int status, const std::string& content_type, const std::string& body) {
  send_http_response(static_cast<int>(connection), status, content_type, body);
}

}  // namespace kel::driver
