#pragma once
// The plug-in's command and status port: TCP on 127.0.0.1, one request and one JSON reply per
// connection. One thread waits on up to kMaxPendingConnections connections at once and answers
// each as soon as its request arrives, so a client that connects and stays silent delays nobody.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "driver/bridge/i_driver_ipc_handler.h"
#include "driver/bridge/ipc_connection.h"

namespace kel::driver {

class DriverIpcServer {
 public:
  static constexpr uint16_t kPort = 5105;
  static constexpr int kListenBacklog = 5;
  static constexpr int kAcceptWaitMs = 100;       // the idle loop sees a stop within this
  static constexpr int kRequestDeadlineMs = 500;  // a connection's request must arrive within this
  static constexpr int kWaitSliceMs = 50;         // a request wait sees a stop within this
  static constexpr size_t kDiscardLimitBytes = kIpcDiscardLimitBytes;  // unread request bytes dropped before closing
  static constexpr size_t kMaxPendingConnections = 16;     // connections waited on at once

  // A server that is not running; handler must outlive it. A connection whose request has not come
  // within request_deadline_ms is closed unanswered.
  explicit DriverIpcServer(IDriverIpcHandler& handler, int request_deadline_ms = kRequestDeadlineMs);
  // Stops the server (see stop()).
  ~DriverIpcServer();
  DriverIpcServer(const DriverIpcServer&) = delete;
  DriverIpcServer& operator=(const DriverIpcServer&) = delete;

  // Listens on 127.0.0.1:port and starts the server thread; false (nothing left open, reason in
  // last_error()) when already running or when the socket cannot be created, bound or listened on.
  bool start(uint16_t port = kPort);
  // Clears the run flag, joins the thread (within about kAcceptWaitMs, also with a silent client
  // connected) and closes the listening socket; nothing when not running.
  void stop();
  // True between a successful start() and stop().
  bool is_running() const { return running_.load(std::memory_order_acquire); }
  // Why the last start() failed; empty after a successful one.
  std::string last_error() const;

  // Connections taken from the listening socket.
  uint64_t connections_accepted() const { return accepted_.load(std::memory_order_relaxed); }
  // Replies handed to the socket.
  uint64_t replies_sent() const { return replies_.load(std::memory_order_relaxed); }
  // Connections closed unanswered because no request came within the request deadline.
  uint64_t requests_timed_out() const { return timed_out_.load(std::memory_order_relaxed); }
  // Silent connections closed unanswered to make room for a newer one while all slots were taken.
  uint64_t connections_evicted() const { return evicted_.load(std::memory_order_relaxed); }
  // Requests left unanswered because the handler threw.
  uint64_t handler_failures() const { return handler_failures_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  // A connection waiting for its request (server thread only).
  struct Pending {
    int fd = -1;
    Clock::time_point deadline;
  };

  void serve_loop();
  // Takes every connection the listening socket holds, closing the oldest pending one when all
  // slots are taken.
  void accept_connections();
  // Reads the request of a readable connection, answers it and closes the connection.
  void answer_connection(int fd);
  // Closes every pending connection unanswered.
  void close_pending();

  IDriverIpcHandler& handler_;
  const int request_deadline_ms_;
  std::array<Pending, kMaxPendingConnections> pending_{};  // in order of arrival
  size_t pending_count_ = 0;
  mutable std::mutex lifecycle_mutex_;  // start() and stop(), and last_error_
  std::string last_error_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  int listen_fd_ = -1;  // set before the thread starts, closed after it is joined

  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> replies_{0};
  std::atomic<uint64_t> timed_out_{0};
  std::atomic<uint64_t> evicted_{0};
  std::atomic<uint64_t> handler_failures_{0};
};

}  // namespace kel::driver
