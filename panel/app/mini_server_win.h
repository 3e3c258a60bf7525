#pragma once
// The panel's HTTP/1.1 server on 127.0.0.1, one request per connection. One thread accepts and
// reads: every connection's request arrives side by side, each with its own deadline, so a silent
// or slow client never holds up another. Complete requests are answered on two lanes of threads:
// routes that may wait on a peer (a box, the mixer server, ssh, a command) on one, everything
// else on the other, so a peer that never answers cannot hold up the page's status requests.
// /api/status is built on a thread of its own and answered from its newest build when a fresh
// one takes too long. Every request is parsed once on arrival and answered by its row of the
// panel's route table (panel_api_router.h), which also says its lane and whether it waits for
// other requests of its route.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "panel/app/fresh_document.h"
#include "panel/app/job_lane.h"
#include "panel/app/mini_server_config.h"
#include "panel/app/panel_api_router.h"
#include "panel/sources/panel_reply.h"
#include "panel/sources/panel_request.h"

namespace kel::driver {

class MiniServerWin {
 public:
  static constexpr uint64_t kNoSocket = ~uint64_t{0};
  static constexpr int kListenBacklog = 128;
  static constexpr int kAcceptWaitMs = 1000;     // longest idle wait; stop() wakes the thread at once
  static constexpr size_t kMaxConnections = 128;  // held open at once, read or being answered
  // At the limit, the connection that has sent nothing for longest is closed for a new one, once
  // it has been quiet this long (a request on its way is not cut off).
  static constexpr std::chrono::milliseconds kIdleBeforeDrop{100};
  static constexpr size_t kAnswerThreads = 4;  // routes that answer at once
  static constexpr size_t kPeerThreads = 8;    // routes that may wait on a peer
  // How long a status request waits for a build that began after it before it takes the newest.
  static constexpr std::chrono::milliseconds kStatusWait{50};
  // A connection whose whole request has not arrived this long after accept is closed, so no
  // local process can hold a place.
  static constexpr std::chrono::milliseconds kRequestDeadline{5000};

  // A server that is not running yet; port() is the configured port until start().
  explicit MiniServerWin(MiniServerConfig config, std::chrono::milliseconds request_deadline = kRequestDeadline);
  // Stops the server (see stop()).
  ~MiniServerWin();
  MiniServerWin(const MiniServerWin&) = delete;
  MiniServerWin& operator=(const MiniServerWin&) = delete;

  // Listens on 127.0.0.1 at the port (a free port when it is taken) and starts the server's
  // threads; true when serving (also when already running), false with nothing left open on failure.
  bool start();
  // Stops serving: joins the server thread, lets the lanes answer what they hold, joins them;
  // harmless when not running. start() may follow.
  void stop();
  // The configured port, or the one bound by the last successful start().
  uint16_t port() const { return port_.load(std::memory_order_acquire); }
  bool running() const { return running_.load(std::memory_order_acquire); }
  // Connections accepted and not yet closed.
  size_t connections_open() const { return open_connections_.load(std::memory_order_acquire); }
  // Connections closed to make room for new ones since construction.
  uint64_t connections_dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Pending;

  void loop();
  // Accepts what waits on the listening socket while there is room, making room by dropping the
  // longest-quiet connection when it may.
  void accept_waiting(int listen_fd, std::vector<Pending>& pending);
  // Receives once on a connection that poll() found readable (or gone).
  static void receive(Pending& p, std::chrono::steady_clock::time_point now);
  // Hands a connection whose request is complete, refused or past its deadline to a lane (or
  // closes it when there is nothing to answer); false while its request is still arriving.
  bool settle(Pending& p, std::chrono::steady_clock::time_point now);
  // Answers one parsed request by its route; keep_open comes back true when another thread owns
  // the connection.
  void handle_client(uint64_t connection, const PanelRoute& route, const PanelRequest& request, bool& keep_open);
  void respond(uint64_t connection, const PanelReply& reply);
  // Closes a connection the server holds and wakes the server thread to accept again.
  void release(int fd);
  // The lock that runs a route one request at a time (different routes side by side); null for a
  // route that takes none.
  std::mutex* route_lock(const PanelRoute& route);

  MiniServerConfig config_;
  const std::chrono::milliseconds request_deadline_;
  std::atomic<uint16_t> port_;
  std::atomic<uint64_t> listen_socket_{kNoSocket};
  std::atomic<bool> running_{false};
  std::atomic<size_t> open_connections_{0};  // accepted and not yet closed or handed away
  std::atomic<uint64_t> dropped_{0};
  int wake_fd_ = -1;  // an eventfd the lanes signal when they close a connection
  std::mutex route_locks_guard_;
  std::map<const char*, std::mutex> route_locks_;  // by route key; guarded by route_locks_guard_
  FreshDocument status_;
  JobLane answer_lane_;
  JobLane peer_lane_;
  std::thread server_thread_;
};

}  // namespace kel::driver
