#include "cli/commands/stagebox_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <string_view>

#include "cli/commands/console_text.h"
#include "cli/commands/peer_receive.h"
#include "cli/commands/stagebox_pull_command.h"
#include "cli/commands/stagebox_report.h"
#include "cli/commands/stagebox_report_store.h"
#include "common/net/interface_rules.h"
#include "common/net/interface_table_cache.h"
#include "panel/sources/json_escapers.h"

namespace kel::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTag = "[KEL-DRIVER-CLI] ";
constexpr size_t kMaxNamedRejectedPeers = 256;

struct ConnectionRequest {
  std::string data;
  size_t body_start = std::string::npos;  // npos: no complete header
  uint64_t content_length = 0;
};

// The announced Content-Length of a complete header (0 when absent or unreadable).
uint64_t announced_length(std::string_view data, size_t head_end) {
  size_t at = data.find("Content-Length:");
  if (at == std::string_view::npos) at = data.find("content-length:");
  if (at == std::string_view::npos || at >= head_end) return 0;
  size_t pos = at + 15;
  while (pos < data.size() && (data[pos] == ' ' || data[pos] == '\t')) ++pos;
  const size_t end = data.find("\r\n", pos);
  uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(data.data() + pos, data.data() + end, value);
  return (ec == std::errc() && ptr == data.data() + end) ? value : 0;
}

// Reads one request until the header and the announced body are in, the peer stops, a wait passes
// the receive time-out, the deadline passes or the buffer passes the cap. Returns false when the
// announced length is above the cap (the body is then not read).
bool read_request(int fd, const StageboxListenLimits& limits, ConnectionRequest& request) {
  bool too_large = false;
  receive_from_peer(fd, request.data, Clock::now() + limits.connection_deadline, limits.receive_timeout,
                    kStageboxReportMaxBytes, [&](const std::string& data) {
                      if (request.body_start == std::string::npos && data.size() >= 4) {
                        const size_t head_end = data.find("\r\n\r\n");
                        if (head_end == std::string::npos) return false;
                        request.body_start = head_end + 4;
                        request.content_length = announced_length(data, head_end);
                        too_large = request.content_length > kStageboxReportMaxBytes;
                      }
                      return too_large || (request.body_start != std::string::npos &&
                                           data.size() - request.body_start >= request.content_length);
                    });
  return !too_large;
}

void send_reply(int fd, std::string_view status_line, std::string_view body) {
  std::string reply;
  reply.reserve(body.size() + 128);
  reply.append(status_line).append("\r\nContent-Type: application/json\r\nContent-Length: ");
  reply.append(std::to_string(body.size())).append("\r\nConnection: close\r\n\r\n").append(body);
  size_t done = 0;
  while (done < reply.size()) {
    const ssize_t n = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

// Serves one accepted connection; true when a report was stored.
bool serve_connection(int fd, const StageboxListenLimits& limits, std::ostream& out) {
  timeval tv{};
  tv.tv_sec = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ConnectionRequest request;
  if (!read_request(fd, limits, request)) {
    send_reply(fd, "HTTP/1.1 413 Payload Too Large", R"({"ok":false,"error":"Payload too large"})");
    return false;
  }
  const std::string_view data = request.data;
  const std::string_view request_line = data.substr(0, std::min(data.find("\r\n"), data.size()));
  if (request_line.substr(0, request_line.find(' ')) != "POST") {
    send_reply(fd, "HTTP/1.1 405 Method Not Allowed", R"({"ok":false,"error":"Method Not Allowed: expected POST"})");
    return false;
  }
  std::string_view body = data;
  if (request.body_start != std::string::npos) {
    body = data.substr(request.body_start);
    if (body.size() > request.content_length) body = body.substr(0, request.content_length);
  }
  const auto report = parse_stagebox_report(body);
  if (!report) {
    send_reply(fd, "HTTP/1.1 400 Bad Request", R"({"ok":false,"error":"Invalid JSON report payload"})");
    return false;
  }
  const std::string path = store_stagebox_report(*report, limits.store_root);
  if (path.empty()) {
    send_reply(fd, "HTTP/1.1 500 Internal Server Error", R"({"ok":false,"error":"Could not store report"})");
    return false;
  }
  out << kTag << "Stored report from '";
  print_outside_text(out, report->node_id);
  out << "' (";
  print_outside_text(out, report->event_type);
  out << ") in: ";
  print_outside_text(out, path);
  out << "\n";
  out.flush();
  send_reply(fd, "HTTP/1.1 200 OK", "{\"ok\":true,\"path\":\"" + driver::escape_json(path) + "\"}");
  return true;
}

std::string dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

StageboxListenArguments parse_stagebox_listen_arguments(int argc, const char* const* argv) {
  StageboxListenArguments arguments;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i] ? argv[i] : "";
    if (arg == "--once") {
      arguments.once = true;
      continue;
    }
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
    if (ec == std::errc() && ptr == arg.data() + arg.size() && value >= 1 && value <= 65535) arguments.port = uint16_t(value);
  }
  return arguments;
}

bool is_local_report_peer(uint32_t address) {
  if ((ntohl(address) >> 24) == 127) return true;
  const auto table = net::get_interface_table(true);
  for (const net::InterfaceEntry& entry : net::wired_interfaces(*table)) {
    if (entry.address != 0 && (address & entry.netmask) == (entry.address & entry.netmask)) return true;
  }
  return false;
}

std::atomic<bool>& stagebox_listen_running() {
  static std::atomic<bool> running{true};
  return running;
}

void handle_stop_signal(int) { stagebox_listen_running().store(false); }

int serve_stagebox_reports(const StageboxListenArguments& arguments, const StageboxListenLimits& limits,
                           std::atomic<bool>& running, std::ostream& out, std::ostream& err) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    err << kTag << "Failed to create listen socket.\n";
    err.flush();
    return 1;
  }
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(arguments.port);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    err << kTag << "Failed to bind to port " << arguments.port << ".\n";
    err.flush();
    ::close(listener);
    return 1;
  }
  if (::listen(listener, 5) != 0) {
    err << kTag << "Failed to listen on port " << arguments.port << ".\n";
    err.flush();
    ::close(listener);
    return 1;
  }
  out << kTag << "Listening for Stagebox push reports on port " << arguments.port
      << (arguments.once ? " (single report mode)...\n" : "...\n");
  out.flush();

  const auto peer_allowed = limits.peer_allowed ? limits.peer_allowed : is_local_report_peer;
  std::set<uint32_t> named_rejected;
  uint64_t rejected = 0;
  while (running.load()) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, int(limits.accept_wait.count())) <= 0) continue;
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!peer_allowed(peer.sin_addr.s_addr)) {
      ::close(fd);
      ++rejected;
      if (named_rejected.size() < kMaxNamedRejectedPeers && named_rejected.insert(peer.sin_addr.s_addr).second) {
        err << kTag << "Ignored a connection from " << dotted(peer.sin_addr.s_addr)
            << ": not on a local wired network (" << rejected << " ignored so far).\n";
        err.flush();
      }
      continue;
    }
    const bool stored = serve_connection(fd, limits, out);
    ::close(fd);
    if (stored && arguments.once) break;
  }
  ::close(listener);
  return 0;
}

int run_stagebox_listen(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  struct sigaction action {};
  action.sa_handler = handle_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait for connections returns at once
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return serve_stagebox_reports(parse_stagebox_listen_arguments(argc, argv), StageboxListenLimits{},
                                stagebox_listen_running(), out, err);
}

}  // namespace kel::cli
