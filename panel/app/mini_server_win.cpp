/*
 * A single server thread polls the listening socket, an eventfd and the connections whose requests
 * are still arriving. receive() feeds bytes to a connection's reader, and settle() turns a
 * finished, refused or expired request into a job for one of the two lanes. The job writes the
 * reply and calls release(), which gives the place back and wakes the poll. The list of pending
 * connections belongs to the server thread alone and needs no lock; the lanes share only atomics,
 * the route locks and the status document with it.
 */
#include "panel/app/mini_server_win.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>

#include "common/http/http_request_reader.h"
#include "panel/app/full_driver_status.h"
#include "panel/app/http_response.h"
#include "panel/app/request_target.h"
#include "panel/sources/panel_error_json.h"

namespace kel::driver {
namespace {

using Clock = std::chrono::steady_clock;

// The two limits catch different peers: a fast sender reaches 262144 bytes first, a trickling one
// runs out of the 200 ms.
constexpr size_t kDrainLimitBytes = 256 * 1024;
constexpr std::chrono::milliseconds kDrainTime{200};

// Port 0 lets the kernel choose a free port. On failure fd stays open and unbound, so the caller
// can try again with another port.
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
  // Fixed once before the loop, so a peer that keeps trickling bytes cannot extend it.
  const auto deadline = Clock::now() + kDrainTime;
  char buf[4096];
  size_t total = 0;
  while (total < kDrainLimitBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // The time left is tested before poll(), because a negative timeout would make poll() wait
    // without limit.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) return;
    total += static_cast<size_t>(n);
  }
}

}  // namespace

// The later members read config_, not the moved-from parameter, which works because config_ is
// declared before them. The status builder keeps its own copy of the hook.
MiniServerWin::MiniServerWin(MiniServerConfig config, std::chrono::milliseconds request_deadline)
    : config_(std::move(config)),
      request_deadline_(request_deadline),
      port_(config_.port),
      status_([hook = config_.status_json] { return hook ? hook() : build_full_driver_status_json(); }, kStatusWait) {}

MiniServerWin::~MiniServerWin() { stop(); }

bool MiniServerWin::start() {
  if (running_.load(std::memory_order_acquire)) return true;
  // Non-blocking, so that the accept loop ends when no connection waits instead of holding up the
  // server thread.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // port_ is tried rather than config_.port, so a restart after stop() first asks for the port
  // bound last time.
  if (!bind_loopback(fd, port_.load()) && !bind_loopback(fd, 0)) {
    ::close(fd);
    return false;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  // Needed after the fallback to port 0: if the kernel picked 49321, port() must say 49321,
  // because the own-page check compares the Host header with it.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) port_.store(ntohs(bound.sin_port));
  if (::listen(fd, kListenBacklog) != 0) {
    ::close(fd);
    return false;
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The chain stops at the first part that fails, and the branch then stops all three parts
  // whether or not they were started.
  if (wake_fd_ < 0 || !status_.start() || !answer_lane_.start(kAnswerThreads) || !peer_lane_.start(kPeerThreads)) {
    status_.stop();
    answer_lane_.stop();
    peer_lane_.stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
    ::close(fd);
    return false;
  }
  // The socket and running_ must both be set before the thread starts, because loop() leaves at
  // once when it finds either missing.
  listen_socket_.store(static_cast<uint64_t>(fd), std::memory_order_release);
  running_.store(true, std::memory_order_release);
  server_thread_ = std::thread(&MiniServerWin::loop, this);
  return true;
}

void MiniServerWin::stop() {
  // The exchange lets one caller through to the teardown; the destructor after an explicit stop()
  // returns here.
  if (!running_.exchange(false, std::memory_order_acq_rel)) return;
  const uint64_t fd = listen_socket_.exchange(kNoSocket, std::memory_order_acq_rel);
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
  if (server_thread_.joinable()) server_thread_.join();
  // Closed only once the thread is gone, so it never waits on a descriptor number reused meanwhile.
  if (fd != kNoSocket) ::close(static_cast<int>(fd));
  // A status request still waiting is answered (500) rather than held by the builder.
  status_.stop();
  // Both lanes must be finished before wake_fd_ is closed, since release() in their last jobs
  // still writes to it.
  answer_lane_.stop();
  peer_lane_.stop();
  ::close(wake_fd_);
  wake_fd_ = -1;
}

// A connection the server accepted: its request so far, when it must be complete and when it last
// sent a byte.
struct MiniServerWin::Pending {
  // Not closed by a destructor: it must pass either to a lane job or to release() before the entry
  // is erased.
  int fd = -1;
  HttpRequestReader reader;
  // Set once at accept; arriving bytes do not move it.
  Clock::time_point deadline;
  Clock::time_point last_heard;
};

// In polled, slot 0 is the listening socket, slot 1 the eventfd and slot 2 + i is pending[i]. That
// mapping holds only while pending is unchanged, so entries are erased or added after all receives
// of the round.
void MiniServerWin::loop() {
  if (!running_.load(std::memory_order_acquire)) return;
  std::vector<Pending> pending;
  std::vector<pollfd> polled;
  for (;;) {
    const uint64_t listen_fd = listen_socket_.load(std::memory_order_acquire);
    if (listen_fd == kNoSocket || !running_.load(std::memory_order_acquire)) break;
    polled.clear();
    polled.push_back({static_cast<int>(listen_fd), POLLIN, 0});
    polled.push_back({wake_fd_, POLLIN, 0});
    long long wait_ms = kAcceptWaitMs;
    const Clock::time_point now = Clock::now();
    for (const Pending& p : pending) {
      polled.push_back({p.fd, POLLIN, 0});
      // The cast cuts fractions off, so 0.4 ms left would become 0 and make the loop spin; adding
      // 1 waits past the deadline instead. A deadline 3 ms gone gives -2, which the next line
      // raises to 0.
      const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now).count() + 1;
      wait_ms = std::max<long long>(0, std::min(wait_ms, left));
    }
    // At the limit, the listening socket waits until a connection is closed or one may be dropped.
    const bool full = open_connections_.load(std::memory_order_acquire) >= kMaxConnections;
    if (full) {
      // With POLLIN still requested, a waiting client would make every poll() return at once. The
      // shorter wait lets the loop look again for a connection that has become quiet enough to
      // drop.
      polled[0].events = 0;
      wait_ms = std::min<long long>(wait_ms, kIdleBeforeDrop.count());
    }
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(wait_ms));
    if (!running_.load(std::memory_order_acquire)) break;
    if (ready < 0 && errno != EINTR) continue;
    // Reading resets the counter, so several releases cost one wake-up and the next poll() can
    // sleep again.
    if (ready > 0 && (polled[1].revents & POLLIN)) {
      uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof(count));
    }
    const Clock::time_point heard = Clock::now();
    // Any event counts, not just POLLIN: after a hang-up or error recv() reports the end, and the
    // reader learns of it.
    for (size_t i = 0; ready > 0 && i < pending.size(); ++i)
      if (polled[2 + i].revents != 0) receive(pending[i], heard);
    // Every connection is settled, not just those with events, because a deadline passes without
    // one. After an erase the index stays, as the next entry has moved into it.
    for (size_t i = 0; i < pending.size();) {
      if (settle(pending[i], Clock::now()))
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      else
        ++i;
    }
    // When full, slot 0 was not watched, so accept_waiting() does its own check. With nothing
    // pending, all places are held by requests being answered and only a release() can free one.
    if (!full ? (ready > 0 && (polled[0].revents & POLLIN)) : !pending.empty())
      accept_waiting(static_cast<int>(listen_fd), pending);
  }
  for (const Pending& p : pending) release(p.fd);
}

// The send limit is split into seconds and microseconds: 1500 ms becomes 1 s and 500000
// microseconds.
void MiniServerWin::accept_waiting(int listen_fd, std::vector<Pending>& pending) {
  // A peer that stops reading cannot hold a reply's write longer than a request may take.
  const timeval send_limit{static_cast<time_t>(request_deadline_.count() / 1000),
                           static_cast<suseconds_t>((request_deadline_.count() % 1000) * 1000)};
  for (;;) {
    if (open_connections_.load(std::memory_order_acquire) >= kMaxConnections) {
      // Room is made only for a connection that is really waiting, and only from a quiet one.
      pollfd waiting{listen_fd, POLLIN, 0};
      if (::poll(&waiting, 1, 0) <= 0) return;
      const Clock::time_point now = Clock::now();
      auto quietest = std::min_element(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
        return a.last_heard < b.last_heard;
      });
      // Only connections still sending their request are in pending, so one that is being answered
      // is never dropped. If none qualifies, the new client stays in the listen backlog.
      if (quietest == pending.end() || now - quietest->last_heard < kIdleBeforeDrop) return;
      release(quietest->fd);
      pending.erase(quietest);
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    // The accepted socket is left blocking so that the send timeout applies to its writes; reads
    // pass MSG_DONTWAIT instead.
    const int connection = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    open_connections_.fetch_add(1, std::memory_order_acq_rel);
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
    Pending p;
    p.fd = connection;
    p.last_heard = Clock::now();
    p.deadline = p.last_heard + request_deadline_;
    pending.push_back(std::move(p));
  }
}

// Reads one buffer per round; whatever remains keeps the socket readable for the next poll(), so a
// fast sender cannot keep the thread from the others.
void MiniServerWin::receive(Pending& p, Clock::time_point now) {
  char buf[HttpRequestReader::kReadBytes];
  const ssize_t n = ::recv(p.fd, buf, sizeof(buf), MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    p.reader.peer_closed();
    return;
  }
  p.last_heard = now;
  p.reader.append(buf, static_cast<size_t>(n));
}

// True means the descriptor has a new owner or is closed, and the caller must erase the entry.
// Jobs therefore capture fd by value and never refer to p.
bool MiniServerWin::settle(Pending& p, Clock::time_point now) {
  const int fd = p.fd;
  const auto refuse = [this, fd](PanelReply reply) {
    return [this, fd, reply = std::move(reply)] {
      respond(static_cast<uint64_t>(fd), reply);
      drain_after_refusal(fd);
      release(fd);
    };
  };
  std::function<void()> answer;
  switch (p.reader.state()) {
    case HttpRequestReader::State::kNeedMore:
      if (now < p.deadline) return false;
      // A connection that sent nothing gets no answer and is simply closed below; a partial
      // request gets a 400.
      if (p.reader.received_any()) answer = refuse(plain_text_reply(400));
      break;
    case HttpRequestReader::State::kComplete: {
      PanelRequest request;
      // The route table has a "/" prefix row, so a parsed path finds no row only if it does not
      // begin with a slash.
      const PanelRoute* route = parse_panel_request(p.reader.text(), &request) ? find_panel_route(request.path) : nullptr;
      if (route == nullptr) {
        answer = [this, fd] {
          respond(static_cast<uint64_t>(fd), plain_text_reply(400));
          release(fd);
        };
        break;
      }
      const bool peer = route->lane == RouteLane::kMayWaitOnPeer;
      answer = [this, fd, route, request = std::move(request)] {
        bool keep_open = false;
        handle_client(static_cast<uint64_t>(fd), *route, request, keep_open);
        if (keep_open)
          release(-1);  // the connection belongs to the route's own thread now
        else
          release(fd);
      };
      if (peer) {
        // A job the lane does not take will never run, so the connection has to be released here.
        if (!peer_lane_.post(std::move(answer))) release(fd);
        return true;
      }
      break;
    }
    case HttpRequestReader::State::kBadRequest:
      answer = refuse(plain_text_reply(400));
      break;
    case HttpRequestReader::State::kTooLarge:
      answer = refuse(panel_error_reply(413, "payload_too_large", "", kServerApiErrors));
      break;
    case HttpRequestReader::State::kNothing:
      break;
  }
  if (!answer || !answer_lane_.post(std::move(answer))) release(fd);
  return true;
}

// Must run exactly once for each accepted connection, or the count that limits new ones drifts. A
// negative fd gives the place back without closing anything.
void MiniServerWin::release(int fd) {
  if (fd >= 0) ::close(fd);
  open_connections_.fetch_sub(1, std::memory_order_acq_rel);
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
}

std::mutex* MiniServerWin::route_lock(const PanelRoute& route) {
  const char* key = panel_route_lock(route);
  if (key == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(route_locks_guard_);
  // The pointer stays valid after the guard is gone, because map nodes do not move and no entry is
  // erased. Keys compare as pointers, not as text.
  return &route_locks_[key];
}

void MiniServerWin::handle_client(uint64_t connection, const PanelRoute& route, const PanelRequest& request,
                                  bool& keep_open) {
  keep_open = false;
  try {
    std::unique_lock<std::mutex> one_at_a_time;
    // Held until the reply has been sent, so a second request for the same key occupies its lane
    // thread while it waits.
    if (std::mutex* lock = route_lock(route)) one_at_a_time = std::unique_lock<std::mutex>(*lock);
    PanelReply reply = answer_panel_request(route, RouteContext{request, config_, &status_}, port());
    if (reply.takes_connection) {
      std::thread(std::move(reply.takes_connection), static_cast<int>(connection)).detach();
      // Set only after the thread exists: if creating it throws, keep_open is still false, so the
      // client gets a 500 and the caller closes the connection.
      keep_open = true;
      return;
    }
    respond(connection, reply);
  } catch (const std::exception&) {
    if (!keep_open) respond(connection, plain_text_reply(500));
  }
}

void MiniServerWin::respond(uint64_t connection, const PanelReply& reply) {
  send_http_response(static_cast<int>(connection), reply.status, reply.content_type, reply.body);
}

}  // namespace kel::driver
