#pragma once
// A small HTTP service for the emulators: one thread accepts and answers one connection at a
// time, each request read within a deadline and answered by a handler.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace kel::emu {

struct HttpAnswer {
  std::string bytes;    // the whole reply: status line, head and body
  bool silent = false;  // send nothing and hold the connection until the client gives up
  int trickle_byte_ms = 0;  // > 0: send one byte this often
};

// The two ends of the connection a request came on (IPv4, network byte order; 0 when unknown).
struct HttpConnectionEnds {
  uint32_t peer_address = 0;
  uint32_t local_address = 0;
};

// The reply bytes of one answer with a JSON or text body and "Connection: close".
std::string http_reply_bytes(int status, const char* content_type, const std::string& body);

class HttpServiceLoop {
 public:
  static constexpr int kRequestDeadlineMs = 2000;
  static constexpr int kSilentHoldMs = 3000;

  using Handler = std::function<HttpAnswer(const std::string& request, const HttpConnectionEnds& ends)>;
  // handler gets the whole request text and the connection's ends; it runs on the service's thread.
  explicit HttpServiceLoop(Handler handler);
  ~HttpServiceLoop();
  HttpServiceLoop(const HttpServiceLoop&) = delete;
  HttpServiceLoop& operator=(const HttpServiceLoop&) = delete;

  // Listens on bind_address (network byte order) at port (0: any free port) and starts serving;
  // false with an error text when the port cannot be bound.
  bool start(uint32_t bind_address, uint16_t port, std::string* error);
  // Stops serving and joins the thread; harmless when not running.
  void stop();
  uint16_t port() const { return port_; }

 private:
  void loop();
  void serve(int fd);

  const Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace kel::emu
