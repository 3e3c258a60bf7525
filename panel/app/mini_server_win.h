#pragma once
// The panel's HTTP/1.1 server on 127.0.0.1: one thread accepts and serves one connection at a
// time, one request per connection. It serves the page's static files, /api/status and
// /api/export_diagnostics, hands the configuration grant to a detached worker, passes the rest of
// /api/panel/ to the router, and refuses /api/ requests that do not come from its own page.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "panel/app/mini_server_config.h"

namespace kel::driver {

class HttpRequestReader;

class MiniServerWin {
 public:
  static constexpr uint64_t kNoSocket = ~uint64_t{0};
  static constexpr int kListenBacklog = 16;
  static constexpr int kAcceptWaitMs = 100;  // the server thread sees a stop within this
  // A connection whose whole request has not arrived this long after accept is closed, so that no
  // local process can hold the one server thread.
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
  void loop();
  // Reads and answers one request; keep_open comes back true when another thread owns the connection.
  void handle_client(uint64_t connection, bool& keep_open);
  // Receives the request until it is complete, refused, or the deadline passes; false when the
  // connection is to be closed without (further) reply.
  bool read_request(int fd, HttpRequestReader& reader);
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
