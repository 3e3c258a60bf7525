#pragma once
// The panel's HTTP/1.1 server on 127.0.0.1: one thread serves one request at a time, one request
// per connection. Connections whose request is still arriving are read side by side, so a silent
// or slow client never holds up a complete request that came after it. It serves the page's static files, /api/status and
// /api/export_diagnostics, hands the configuration grant to a detached worker, passes the rest of
// /api/panel/ to the router, and refuses /api/ requests that do not come from its own page.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "panel/app/mini_server_config.h"

namespace kel::driver {

class HttpRequestReader;

class MiniServerWin {
 public:
  static constexpr uint64_t kNoSocket = ~uint64_t{0};
  static constexpr int kListenBacklog = 16;
  static constexpr int kAcceptWaitMs = 100;  // the server thread sees a stop within this
  static constexpr size_t kMaxPending = 16;  // connections read at once; more wait in the backlog
  // A connection whose whole request has not arrived this long after accept (less the time the
  // server spent answering others meanwhile) is closed, so no local process can hold a place.
  static constexpr std::chrono::milliseconds kRequestDeadline{5000};

  // A server that is not running yet; port() is the configured port until start().
  explicit MiniServerWin(MiniServerConfig config, std::chrono::milliseconds request_deadline = kRequestDeadline);
  // Stops the server (see stop()).
  ~MiniServerWin();
  MiniServerWin(const MiniServerWin&) = delete;
  MiniServerWin& operator=(const MiniServerWin&) = delete;

  // Listens on 127.0.0.1 at the port (a free port when it is taken) and starts the server thread;
  // true when serving (also when already running), false with nothing left open on failure.
  bool start();
  // Stops serving and joins the server thread; harmless when not running. start() may follow.
  void stop();
  // The configured port, or the one bound by the last successful start().
  uint16_t port() const { return port_.load(std::memory_order_acquire); }
  bool running() const { return running_.load(std::memory_order_acquire); }

 private:
  struct Pending;

  void loop();
  // Accepts what waits on the listening socket while fewer than kMaxPending connections are open.
  void accept_waiting(int listen_fd, std::vector<Pending>& pending);
  // Receives once on a connection that poll() found readable (or gone).
  static void receive(Pending& p);
  // Answers or closes a connection whose request is complete, refused, or past its deadline; false
  // while its request is still arriving.
  bool settle(Pending& p, std::chrono::steady_clock::time_point now);
  // Answers one complete request; keep_open comes back true when another thread owns the connection.
  void handle_client(uint64_t connection, const std::string& request, bool& keep_open);
  void dispatch(uint64_t connection, const std::string& request, bool& keep_open);
  void respond(uint64_t connection, int status, const std::string& content_type, const std::string& body);

  MiniServerConfig config_;
  const std::chrono::milliseconds request_deadline_;
  std::atomic<uint16_t> port_;
  std::atomic<uint64_t> listen_socket_{kNoSocket};
  std::atomic<bool> running_{false};
  std::thread server_thread_;
};

}  // namespace kel::driver
