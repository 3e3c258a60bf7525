#pragma once
// The audio server's local socket for other processes of the same user: each connection sends one
// request line and gets the current device list, or the outcome of a short IO run, then the close.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_hal_client.h"

namespace kel::halhost {

class DeviceListServer {
 public:
  DeviceListServer() = default;
  // Stops serving and removes the socket.
  ~DeviceListServer();
  DeviceListServer(const DeviceListServer&) = delete;
  DeviceListServer& operator=(const DeviceListServer&) = delete;

  // Listens at path (a stale socket there is replaced; any other file is refused) with access for
  // this user only, and starts the serving thread; false with an error text.
  bool start(const std::string& path, std::string* error);
  // Stops the thread and removes the socket; harmless when not running.
  void stop();
  // Who answers IO-run requests (with the whole answer text); set before start. Without one they
  // are refused.
  void set_io_run_handler(std::function<std::string(const platform::AudioHalRequest&)> handler) {
    io_run_ = std::move(handler);
  }
  // Replaces the list the next connections get.
  void publish(std::vector<platform::AudioHalDevice> devices);

 private:
  void loop();
  // Reads the request of the connection fd and sends its answer.
  void serve(int fd);

  std::string path_;
  int listen_fd_ = -1;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;  // guards text_
  std::string text_;
  std::function<std::string(const platform::AudioHalRequest&)> io_run_;
};

}  // namespace kel::halhost
