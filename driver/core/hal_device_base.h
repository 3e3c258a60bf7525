#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "driver/core/i_host_clock.h"
#include "driver/core/zero_timestamp_clock.h"
#include "platform/coreaudio/plugin_interface.h"

namespace kel::driver {

// What every audio device of the plug-in shares: its lock, its host reference for notifications,
// its hog-mode owner and the socket through which it announces configuration events.
class HalDeviceBase {
 public:
  // The device's timeline runs on host_clock at rate, with a zero-timestamp period and update size in frames.
  HalDeviceBase(const IHostClock& host_clock, uint32_t rate, uint32_t period, uint32_t update_frames);
  virtual ~HalDeviceBase();
  HalDeviceBase(const HalDeviceBase&) = delete;
  HalDeviceBase& operator=(const HalDeviceBase&) = delete;

  // Sends {"event":"hal_config",...} to the event address; failures are dropped silently.
  void send_hal_config_event(uint32_t buffer_frames, uint32_t rate);
  // Announces a rate or format change: 9 addresses on the device, 4 on each stream.
  void notify_properties_changed(AudioObjectID device, AudioObjectID input_stream, AudioObjectID output_stream);
  // Sends one event text to the event address; failures are dropped silently.
  void send_event_text(const char* text, size_t length);

  AudioServerPlugInHostRef host() const { return host_.load(std::memory_order_acquire); }
  void set_host(AudioServerPlugInHostRef host) { host_.store(host, std::memory_order_release); }

  std::atomic<int32_t>& hog_pid() { return hog_pid_; }
  int event_socket() const { return event_socket_; }
  ZeroTimestampClock& clock() { return clock_; }
  const ZeroTimestampClock& clock() const { return clock_; }

  // The event destination, copied under the lock.
  std::string event_host() const;
  uint16_t event_port() const;
  void set_event_host(const std::string& host);

 protected:
  mutable std::mutex lock_;
  std::string event_host_ = "127.0.0.1";
  uint16_t event_port_ = 6132;

 private:
  ZeroTimestampClock clock_;
  std::atomic<AudioServerPlugInHostRef> host_{nullptr};
  int event_socket_ = -1;
  std::atomic<int32_t> hog_pid_{-1};
};

}  // namespace kel::driver
