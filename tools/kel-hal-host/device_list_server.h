#pragma once
// The audio server's device list for other processes of the same user: a local stream socket
// that answers each connection with the current list and closes it.
#include <atomic>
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
  // Replaces the list the next connections get.
  void publish(std::vector<platform::AudioHalDevice> devices);

 private:
  void loop();

  std::string path_;
  int listen_fd_ = -1;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;  // guards text_
  std::string text_;
};

}  // namespace kel::halhost
