/*
 * Answers requests on a loopback port from one background thread. start() opens the listener and
 * launches serve_loop(), which waits on the listener and the pending connections together, answers
 * those with data, closes overdue ones and then accepts new ones. That thread works on the pending
 * list without a lock, while start and stop serialise on lifecycle_mutex_. stop() clears running_
 * and joins the thread before it closes the listener.
 */
#include "driver/bridge/driver_ipc_server.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>

#include "driver/bridge/ipc_connection.h"
#include "platform/net/event_wait.h"
#include "platform/net/loopback_stream.h"
#include "platform/net/udp_socket_options.h"

namespace kel::driver {
namespace {

namespace pn = platform::net;

static_assert(pn::EventWait::kMaxSources >= DriverIpcServer::kMaxPendingConnections + 1,
              "the wait holds the listening socket and every pending connection");

// A connection of the server: its socket.
class SocketConnection final : public IIpcConnection {
 public:
  // Borrows the descriptor; answer_connection() closes it.
  explicit SocketConnection(int fd) : fd_(fd) {}
  long read_available(char* buffer, size_t capacity) override { return pn::read_available(fd_, buffer, capacity); }
  long write_available(const char* data, size_t length) override { return pn::write_available(fd_, data, length); }
  void shutdown_sending() override { pn::shutdown_sending(fd_); }

 private:
  int fd_;
};

}  // namespace

DriverIpcServer::DriverIpcServer(IDriverIpcHandler& handler, int request_deadline_ms)
    : handler_(handler), request_deadline_ms_(request_deadline_ms) {}

DriverIpcServer::~DriverIpcServer() { stop(); }

std::string DriverIpcServer::last_error() const {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  return last_error_;
}

bool DriverIpcServer::start(uint16_t port) {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (running_.load(std::memory_order_acquire)) {
    last_error_ = "already running";
    return false;
  }
  const int fd = pn::open_loopback_listener(port, kListenBacklog, last_error_);
  if (fd < 0) return false;

  // Both members are set before the thread exists, because serve_loop() reads them and would exit
  // at once on a false running_.
  listen_fd_ = fd;
  running_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread(&DriverIpcServer::serve_loop, this);
  } catch (const std::system_error& e) {
    // Undoes the steps above, so the server counts as stopped and start() can be tried again.
    running_.store(false, std::memory_order_release);
    listen_fd_ = -1;
    last_error_ = std::string("thread: ") + e.what();
    pn::close_socket(fd);
    return false;
  }
  last_error_.clear();
  return true;
}

void DriverIpcServer::stop() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  // The exchange lets a repeated stop, including the destructor's, return without closing anything
  // twice.
  if (!running_.exchange(false, std::memory_order_acq_rel)) return;
  if (thread_.joinable()) thread_.join();
  pn::close_socket(listen_fd_);
  listen_fd_ = -1;
}

void DriverIpcServer::serve_loop() {
  pn::EventWait waiting;
  while (running_.load(std::memory_order_acquire)) {
    waiting.clear();
    // The listener is source 0, so pending connection i is source i + 1 when readiness is checked.
    waiting.add(listen_fd_);
    const auto now = Clock::now();
    int timeout_ms = kAcceptWaitMs;
    for (size_t i = 0; i < pending_count_; ++i) {
      waiting.add(pending_[i].fd);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pending_[i].deadline - now).count();
      // The cast drops fractions, so 1 is added: 0.4 ms left waits 1 ms instead of spinning on 0.
      // An overdue deadline clamps to 0.
      timeout_ms = std::min(timeout_ms, static_cast<int>(std::clamp<long long>(left + 1, 0, kWaitSliceMs)));
    }
    const int ready = waiting.wait(timeout_ms);
    // The pause keeps a persistently failing wait from spinning; deadlines are still enforced
    // below.
    if (ready < 0) std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));

    // Answer what has arrived, close what is overdue; the rest keeps its slot and its order.
    const auto after = Clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < pending_count_; ++i) {
      const Pending p = pending_[i];
      // Data is checked before the deadline, so a request that arrives just as time runs out is
      // still answered.
      if (ready > 0 && waiting.readable(i + 1)) {
        answer_connection(p.fd);
      } else if (after >= p.deadline) {
        timed_out_.fetch_add(1, std::memory_order_relaxed);
        pn::close_socket(p.fd);
      } else {
        pending_[kept++] = p;
      }
    }
    pending_count_ = kept;
    // Accepting comes last, because it changes the list that the source indices refer to.
    if (ready > 0 && waiting.readable(0)) accept_connections();
  }
  close_pending();
}

void DriverIpcServer::accept_connections() {
  for (;;) {
    pn::AcceptStatus status = pn::AcceptStatus::kNone;
    const int fd = pn::accept_connection(listen_fd_, status);
    if (fd < 0) {
      // Out of descriptors and the like: the backlog stays readable, so do not spin on it.
      if (status == pn::AcceptStatus::kFailed) std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));
      return;
    }
    accepted_.fetch_add(1, std::memory_order_relaxed);
    if (pending_count_ == kMaxPendingConnections) {
      // Every slot waits on a silent client: the oldest gives way, so silence cannot hold the port.
      pn::close_socket(pending_[0].fd);
      evicted_.fetch_add(1, std::memory_order_relaxed);
      // Shifting down keeps the list in order of acceptance, so slot 0 stays the oldest.
      std::move(pending_.begin() + 1, pending_.begin() + pending_count_, pending_.begin());
      --pending_count_;
    }
    pending_[pending_count_++] = Pending{fd, Clock::now() + std::chrono::milliseconds(request_deadline_ms_)};
  }
}

void DriverIpcServer::close_pending() {
  for (size_t i = 0; i < pending_count_; ++i) pn::close_socket(pending_[i].fd);
  pending_count_ = 0;
}

void DriverIpcServer::answer_connection(int fd) {
  SocketConnection connection(fd);
  // The connection gets one serving and is closed whatever the outcome; a handler failure and a
  // sent reply are counted independently.
  const IpcConnectionOutcome outcome = serve_ipc_connection(connection, handler_);
  if (outcome.handler_failed) handler_failures_.fetch_add(1, std::memory_order_relaxed);
  if (outcome.reply_sent) replies_.fetch_add(1, std::memory_order_relaxed);
  pn::close_socket(fd);
}

}  // namespace kel::driver
