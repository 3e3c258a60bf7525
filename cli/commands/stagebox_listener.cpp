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
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/commands/command_exit.h"
#include "cli/commands/console_text.h"
#include "cli/commands/http_message_head.h"
#include "cli/commands/peer_receive.h"
#include "cli/commands/stagebox_pull_command.h"
#include "cli/commands/stagebox_report.h"
#include "cli/commands/stagebox_report_store.h"
#include "cli/commands/staged_stagebox_report.h"
#include "common/net/interface_rules.h"
#include "common/net/interface_table_cache.h"
#include "common/text/json_escape.h"

namespace kel::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxNamedRejectedPeers = 256;
// Connections served at once; one more is answered 503 and closed.
constexpr size_t kMaxConnections = 64;

// Requests up to this size are read by any number of connections at once; larger ones one at a
// time.
constexpr uint64_t kSmallRequestBytes = 1024 * 1024;

// What the connections served at the same time share: the console and the store, each behind
// the one lock.
struct SharedListenerState {
  std::mutex out_lock;    // guards out
  std::mutex store_lock;  // one report is filed (and the store trimmed) at a time
  std::ostream* out = nullptr;
  // Held by the one connection whose request passes kSmallRequestBytes: a single large report is
  // in memory at a time, however many boxes push at once.
  std::atomic<bool> large_request_busy{false};
};

// The large-request slot of one connection, given back when it ends.
class LargeRequestSlot {
 public:
  explicit LargeRequestSlot(std::atomic<bool>& busy) : busy_(busy) {}
  ~LargeRequestSlot() {
    if (held_) busy_.store(false);
  }
  // True when this connection holds the slot (taking it when it is free).
  bool take() {
    if (held_) return true;
    bool expected = false;
    held_ = busy_.compare_exchange_strong(expected, true);
    return held_;
  }

 private:
  std::atomic<bool>& busy_;
  bool held_ = false;
};

enum class RequestRead { kComplete, kTooLarge, kHeadTooLarge, kBusy };

// True when the request line in head names the method POST.
bool says_post(std::string_view head) {
  const std::string_view request_line = head.substr(0, head.find("\r\n"));
  return request_line.substr(0, request_line.find(' ')) == "POST";
}

// What a connection's request said, and what became of its body.
struct ConnectionRequest {
  RequestRead read = RequestRead::kComplete;
  bool is_post = false;
  std::optional<StagedStageboxReport> report;  // a POST's body as it is filed
};

// Reads one request into request until the head and the announced body are in, the peer stops, a wait passes
// the receive time-out or the deadline passes. Each byte of the head is looked at once for its
// end; a head above 64 KiB or an announced length above the cap ends the read at once, and so does
// a request above kSmallRequestBytes while another connection holds the large-request slot. A
// POST's body goes to a report staged in the store as it arrives; any other body is passed over.
void read_request(int fd, const StageboxListenLimits& limits, LargeRequestSlot& large, ConnectionRequest& request) {
  std::string head;
  size_t looked = 0;
  bool head_done = false;
  uint64_t content_length = 0;
  uint64_t body_read = 0;
  std::vector<char> scratch(kReceivePieceBytes);
  receive_pieces_from_peer(
      fd, Clock::now() + limits.connection_deadline, limits.receive_timeout, kMaxHeadBytes + kStageboxReportMaxBytes,
      scratch, [&](std::string_view piece) {
        if (!head_done) {
          const size_t before = head.size();
          head.append(piece.substr(0, kMaxHeadBytes + 4 - std::min(before, kMaxHeadBytes + 4)));
          const size_t body_start = find_head_end(head, looked);
          looked = head.size();
          if (body_start == std::string::npos) {
            if (head.size() > kMaxHeadBytes) request.read = RequestRead::kHeadTooLarge;
            return request.read != RequestRead::kComplete;
          }
          head_done = true;
          head.resize(body_start);
          piece.remove_prefix(body_start - before);
          content_length = head_content_length(head).value_or(0);
          if (content_length > kStageboxReportMaxBytes) {
            request.read = RequestRead::kTooLarge;
            return true;
          }
          if (body_start + content_length > kSmallRequestBytes && !large.take()) {
            request.read = RequestRead::kBusy;
            return true;
          }
          request.is_post = says_post(head);
          if (request.is_post) {
            request.report.emplace(limits.store_root);
            request.report->open();
          }
        }
        const auto taken = size_t(std::min<uint64_t>(piece.size(), content_length - body_read));
        if (request.report) request.report->write(piece.substr(0, taken));
        body_read += taken;
        return body_read >= content_length;
      });
  if (!head_done) {
    // A head cut short is still a request when its line says POST: a body that names no report.
    request.is_post = says_post(head);
  }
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
bool serve_connection(int fd, const StageboxListenLimits& limits, SharedListenerState& shared) {
  timeval tv{};
  tv.tv_sec = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  LargeRequestSlot large(shared.large_request_busy);
  ConnectionRequest request;
  read_request(fd, limits, large, request);
  if (request.read == RequestRead::kBusy) {
    send_reply(fd, "HTTP/1.1 503 Service Unavailable",
               R"({"ok":false,"error":"Busy with another large report; try again"})");
    return false;
  }
  if (request.read == RequestRead::kTooLarge) {
    send_reply(fd, "HTTP/1.1 413 Payload Too Large", R"({"ok":false,"error":"Payload too large"})");
    return false;
  }
  if (request.read == RequestRead::kHeadTooLarge) {
    send_reply(fd, "HTTP/1.1 431 Request Header Fields Too Large", R"({"ok":false,"error":"Header too large"})");
    return false;
  }
  if (!request.is_post) {
    send_reply(fd, "HTTP/1.1 405 Method Not Allowed", R"({"ok":false,"error":"Method Not Allowed: expected POST"})");
    return false;
  }
  const auto report = request.report ? request.report->finish() : std::nullopt;
  if (!report) {
    send_reply(fd, "HTTP/1.1 400 Bad Request", R"({"ok":false,"error":"Invalid JSON report payload"})");
    return false;
  }
  std::string path;
  std::string trim_line;
  {
    const std::lock_guard<std::mutex> hold(shared.store_lock);
    path = request.report->publish(*report, std::chrono::system_clock::now());
    if (!path.empty())
      trim_line = report_store_trim_line(trim_report_store(request.report->root(), limits.quota, path));
  }
  if (path.empty()) {
    send_reply(fd, "HTTP/1.1 500 Internal Server Error", R"({"ok":false,"error":"Could not store report"})");
    return false;
  }
  {
    const std::lock_guard<std::mutex> hold(shared.out_lock);
    std::ostream& out = *shared.out;
    out << kTag << "Stored report from '";
    print_outside_text(out, report->node_id);
    out << "' (";
    print_outside_text(out, report->event_type);
    out << ") in: ";
    print_outside_text(out, path);
    out << "\n" << trim_line;
    out.flush();
  }
  send_reply(fd, "HTTP/1.1 200 OK", "{\"ok\":true,\"path\":\"" + driver::escape_json(path) + "\"}");
  return true;
}

// The threads serving accepted connections, at most kMaxConnections at once. Started, reaped and
// stopped only by the accepting thread; each worker writes only its own done flag.
class ConnectionWorkers {
 public:
  ~ConnectionWorkers() { stop_all(); }

  // Joins the workers that have finished; returns how many still run.
  size_t reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        ::close(it->fd);
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    return workers_.size();
  }

  // Serves fd on a thread of its own with serve; the connection is closed once the worker is
  // reaped. False (fd closed) when the thread could not be made.
  bool start(int fd, std::function<void(int)> serve) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread thread([fd, done, serve = std::move(serve)] {
        serve(fd);
        done->store(true);
      });
      workers_.push_back({std::move(thread), fd, std::move(done)});
      return true;
    } catch (const std::system_error&) {
      ::close(fd);
      return false;
    }
  }

  // Ends every connection at once (their reads see the peer gone) and joins the workers.
  void stop_all() {
    for (Worker& w : workers_) ::shutdown(w.fd, SHUT_RDWR);
    for (Worker& w : workers_) {
      w.thread.join();
      ::close(w.fd);
    }
    workers_.clear();
  }

 private:
  struct Worker {
    std::thread thread;
    int fd;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;
};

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
    return end_command(err, std::string(kTag) + "Failed to create listen socket.\n");
  }
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(arguments.port);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(listener);
    return end_command(err, std::string(kTag) + "Failed to bind to port " + std::to_string(arguments.port) + ".\n");
  }
  if (::listen(listener, 5) != 0) {
    ::close(listener);
    return end_command(err, std::string(kTag) + "Failed to listen on port " + std::to_string(arguments.port) + ".\n");
  }
  out << kTag << "Listening for Stagebox push reports on port " << arguments.port
      << (arguments.once ? " (single report mode)...\n" : "...\n");
  out.flush();

  const auto peer_allowed = limits.peer_allowed ? limits.peer_allowed : is_local_report_peer;
  std::set<uint32_t> named_rejected;
  uint64_t rejected = 0;
  SharedListenerState shared;
  shared.out = &out;
  std::atomic<bool> report_stored{false};  // set by the worker that filed a report
  ConnectionWorkers workers;
  while (running.load() && !(arguments.once && report_stored.load())) {
    workers.reap();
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
        const std::lock_guard<std::mutex> hold(shared.out_lock);
        err << kTag << "Ignored a connection from " << dotted(peer.sin_addr.s_addr)
            << ": not on a local wired network (" << rejected << " ignored so far).\n";
        err.flush();
      }
      continue;
    }
    if (workers.reap() >= kMaxConnections) {
      send_reply(fd, "HTTP/1.1 503 Service Unavailable", R"({"ok":false,"error":"Too many connections"})");
      ::close(fd);
      continue;
    }
    workers.start(fd, [&limits, &shared, &report_stored](int connection) {
      if (serve_connection(connection, limits, shared)) report_stored.store(true);
    });
  }
  ::close(listener);
  workers.stop_all();
  return kExitOk;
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
