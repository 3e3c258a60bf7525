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

// A connection the server accepted: its request so far and when it must be complete.
struct MiniServerWin::Pending {
  int fd = -1;
  HttpRequestReader reader;
  std::chrono::steady_clock::time_point deadline;
};

void MiniServerWin::loop() {
  using Clock = std::chrono::steady_clock;
  if (!running_.load(std::memory_order_acquire)) return;
  std::vector<Pending> pending;
  std::vector<pollfd> polled;
  for (;;) {
    const uint64_t listen_fd = listen_socket_.load(std::memory_order_acquire);
    if (listen_fd == kNoSocket || !running_.load(std::memory_order_acquire)) break;
    polled.clear();
    const bool accepting = pending.size() < kMaxPending;
    if (accepting) polled.push_back({static_cast<int>(listen_fd), POLLIN, 0});
    long long wait_ms = kAcceptWaitMs;
    const Clock::time_point now = Clock::now();
    for (const Pending& p : pending) {
      polled.push_back({p.fd, POLLIN, 0});
      const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now).count() + 1;
      wait_ms = std::max<long long>(0, std::min(wait_ms, left));
    }
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(wait_ms));
    if (!running_.load(std::memory_order_acquire)) break;
    if (ready < 0 && errno != EINTR) continue;
    const size_t first = accepting ? 1 : 0;
    for (size_t i = 0; ready > 0 && i < pending.size(); ++i)
      if (polled[first + i].revents != 0) receive(pending[i]);
    // Requests are answered one at a time, in the order their connections came; the time spent
    // answering does not count against the connections still waiting.
    for (size_t i = 0; i < pending.size() && running_.load(std::memory_order_acquire);) {
      const Clock::time_point before = Clock::now();
      if (!settle(pending[i], before)) {
        ++i;
        continue;
      }
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      const Clock::duration spent = Clock::now() - before;
      for (Pending& p : pending) p.deadline += spent;
    }
    if (accepting && ready > 0 && (polled[0].revents & POLLIN)) accept_waiting(static_cast<int>(listen_fd), pending);
  }
  for (const Pending& p : pending) ::close(p.fd);
}

void MiniServerWin::accept_waiting(int listen_fd, std::vector<Pending>& pending) {
  // A peer that stops reading cannot hold a reply's write longer than a request may take.
  const timeval send_limit{static_cast<time_t>(request_deadline_.count() / 1000),
                           static_cast<suseconds_t>((request_deadline_.count() % 1000) * 1000)};
  while (pending.size() < kMaxPending) {
    const int connection = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
    Pending p;
    p.fd = connection;
    p.deadline = std::chrono::steady_clock::now() + request_deadline_;
    pending.push_back(std::move(p));
  }
}

void MiniServerWin::receive(Pending& p) {
  char buf[HttpRequestReader::kReadBytes];
  const ssize_t n = ::recv(p.fd, buf, sizeof(buf), MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    p.reader.peer_closed();
    return;
  }
  p.reader.append(buf, static_cast<size_t>(n));
}

bool MiniServerWin::settle(Pending& p, std::chrono::steady_clock::time_point now) {
  const uint64_t connection = static_cast<uint64_t>(p.fd);
  bool keep_open = false;
  switch (p.reader.state()) {
    case HttpRequestReader::State::kNeedMore:
      if (now < p.deadline) return false;
      if (p.reader.received_any()) {
        respond(connection, 400, kText, "Bad Request");
        drain_after_refusal(p.fd);
      }
      break;
    case HttpRequestReader::State::kComplete:
      handle_client(connection, p.reader.text(), keep_open);
      break;
    case HttpRequestReader::State::kBadRequest:
      respond(connection, 400, kText, "Bad Request");
      drain_after_refusal(p.fd);
      break;
    case HttpRequestReader::State::kTooLarge:
      respond(connection, 413, kJson, "{\"ok\":false,\"error\":\"payload_too_large\"}");
      drain_after_refusal(p.fd);
      break;
    case HttpRequestReader::State::kNothing:
      break;
  }
  if (!keep_open) ::close(p.fd);
  return true;
}

void MiniServerWin::handle_client(uint64_t connection, const std::string& request, bool& keep_open) {
  keep_open = false;
  try {
    dispatch(connection, request, keep_open);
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
