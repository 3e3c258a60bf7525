#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "driver/core/hal_device_base.h"

namespace kel::driver {

class KelvaneDevice;
class NetworkBridge;

// Names channel element (1-based) of a device's input or output side; empty when it has no name.
using ChannelNameHook = std::string (*)(const KelvaneDevice& device, uint32_t element, bool input);

// The reverse-DNS identifier that is the main device's UID.
extern const char* const kMainDeviceUid;

// The main device (object 2, streams 3 and 4): 80 inputs and 80 outputs at 48 kHz by default,
// whose audio the network bridge carries to a mixer server.
class KelvaneDevice : public HalDeviceBase {
 public:
  KelvaneDevice();
  ~KelvaneDevice() override;

  // Applies the driver configuration (channel count, server address); part of construction.
  void load_config();
  // Accepts 64, 80, 128 or 256 channels per direction; anything else changes nothing.
  void set_channel_count(int32_t count);
  // Accepts 44100, 48000, 88200 or 96000 Hz; 'unop' otherwise.
  OSStatus apply_sample_rate(uint32_t rate, bool send_event);
  // Accepts 16..4096 frames; 'unop' otherwise.
  OSStatus set_buffer_frames(uint32_t frames, bool send_event);
  // Marks IO as running and rebases the timeline; always 0.
  OSStatus start_io();
  // The main device's zero timestamp; a failure status with the outputs untouched when there is none.
  OSStatus get_zero_timestamp(Float64* sample_time, UInt64* host_time, UInt64* seed);
  // The callback through which the bridge changes rate and buffer size.
  void on_bridge_rate_buffer(uint32_t rate, uint32_t buffer_frames);

  uint32_t object_id() const { return object_id_.load(std::memory_order_relaxed); }
  void set_object_id(uint32_t id) { object_id_.store(id, std::memory_order_relaxed); }
  uint32_t rate() const { return rate_.load(std::memory_order_relaxed); }
  uint32_t buffer_frames() const { return buffer_frames_.load(std::memory_order_relaxed); }
  uint32_t input_channels() const { return input_channels_.load(std::memory_order_relaxed); }
  uint32_t output_channels() const { return output_channels_.load(std::memory_order_relaxed); }
  uint32_t active_input_channels() const { return active_input_.load(std::memory_order_relaxed); }
  uint32_t active_output_channels() const { return active_output_.load(std::memory_order_relaxed); }
  void set_active_input_channels(uint32_t n) { active_input_.store(n, std::memory_order_relaxed); }
  void set_active_output_channels(uint32_t n) { active_output_.store(n, std::memory_order_relaxed); }
  bool io_running() const { return io_running_.load(std::memory_order_relaxed); }
  void set_io_running(bool running) { io_running_.store(running, std::memory_order_relaxed); }
  uint64_t io_cycles() const { return io_cycles_.load(std::memory_order_relaxed); }
  // Timeline steps taken by the rate discipline of the zero timestamps.
  uint64_t resync_count() const { return resync_count_.load(std::memory_order_relaxed); }
  void count_io_cycle() { io_cycles_.fetch_add(1, std::memory_order_relaxed); }
  bool server_configured() const;
  uint16_t server_port() const;

  NetworkBridge* bridge() const { return bridge_.load(std::memory_order_acquire); }
  void set_bridge(NetworkBridge* bridge) { bridge_.store(bridge, std::memory_order_release); }
  // Where the channel names come from; null: "In n" and "Out n". Returns the previous hook.
  ChannelNameHook channel_name_hook() const { return channel_name_hook_.load(std::memory_order_acquire); }
  ChannelNameHook set_channel_name_hook(ChannelNameHook hook) { return channel_name_hook_.exchange(hook); }

 private:
  std::atomic<uint32_t> rate_{48000};
  std::atomic<uint32_t> buffer_frames_{256};
  std::atomic<uint32_t> input_channels_{80};
  std::atomic<uint32_t> output_channels_{80};
  std::atomic<uint32_t> active_input_{80};
  std::atomic<uint32_t> active_output_{80};
  std::atomic<uint64_t> resync_count_{0};
  bool server_configured_ = false;  // guarded by lock_
  uint16_t server_port_ = 6130;     // guarded by lock_
  std::atomic<bool> io_running_{false};
  std::atomic<uint64_t> io_cycles_{0};
  std::atomic<uint32_t> object_id_{2};
  std::atomic<NetworkBridge*> bridge_{nullptr};
  std::atomic<ChannelNameHook> channel_name_hook_{nullptr};
};

// The name the device's bridge gives a channel; empty when there is none.
std::string bridge_channel_name(const KelvaneDevice& device, uint32_t element, bool input);

}  // namespace kel::driver
