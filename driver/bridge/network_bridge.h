#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "driver/bridge/bridge_config.h"

namespace kel::driver {

// The main device's streaming engine toward a mixer server. One exists per process; the plug-in
// creates it at initialisation and starts it only when IO starts on the main device.
class alignas(64) NetworkBridge {
 public:
  static constexpr size_t kMaxClients = 32;
  static constexpr size_t kChannelNames = 256;

  NetworkBridge();
  ~NetworkBridge();
  NetworkBridge(const NetworkBridge&) = delete;
  NetworkBridge& operator=(const NetworkBridge&) = delete;

  // Starts sockets and threads for the configuration; false (with start_trace() saying why) on failure.
  bool start(const BridgeConfig& config);
  // Stops threads and closes sockets; nothing when not running.
  void stop();
  bool running() const { return running_.load(std::memory_order_acquire); }
  // Text of the last start.
  std::string start_trace() const;

  // Changes the live channel count of the stream.
  void set_channel_count(uint32_t channels);
  uint32_t channel_count() const { return channel_count_.load(std::memory_order_relaxed); }

  // Adds or renames a client of the main device (at most 32 are kept).
  void add_client(int32_t pid, const std::string& name, uint32_t client_id);
  // Removes the first client with this process ID.
  void remove_client(int32_t pid);
  // A copy of the client list.
  std::vector<BridgeClient> clients() const;
  // Marks the first client with this ID whose IO state differs; true when one changed.
  bool set_client_io_running(uint32_t client_id, bool running);
  // True when any client is marked as running IO.
  bool any_client_io_running() const;

  // The server's name for channel element (1..256) of the input or output table; empty when none.
  std::string channel_name(uint32_t element, bool input) const;
  // Stores the server's name for a channel.
  void set_channel_name(uint32_t element, bool input, const std::string& name);

  // Installs the callback through which the mixer server changes the device's rate and buffer size.
  void set_hal_callback(std::function<void(uint32_t rate, uint32_t buffer_frames)> callback);

  bool status_dirty() const { return status_dirty_.load(std::memory_order_relaxed); }
  void clear_status_dirty() { status_dirty_.store(false, std::memory_order_relaxed); }

 private:
  BridgeConfig config_;
  std::atomic<uint32_t> channel_count_{256};
  std::atomic<bool> running_{false};
  mutable std::mutex trace_mutex_;
  std::string start_trace_;

  mutable std::mutex client_mutex_;
  std::vector<BridgeClient> clients_;
  mutable std::mutex channel_name_mutex_;
  std::array<std::string, kChannelNames> input_names_;
  std::array<std::string, kChannelNames> output_names_;
  std::atomic<bool> status_dirty_{false};
  std::function<void(uint32_t, uint32_t)> hal_callback_;
};

}  // namespace kel::driver
