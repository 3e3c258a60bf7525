#pragma once
// The host interface table handed to the plug-in's Initialize. It records PropertiesChanged,
// keeps a small in-memory settings storage, and queues configuration-change requests for the
// control loop to carry out later (pause IO, PerformDeviceConfigurationChange, re-read, resume),
// as the audio server does: the plug-in may ask from any thread, with its own locks held, so the
// callbacks never call back into the plug-in.
//
// The plug-in keeps the table for the rest of the process, so an instance must outlive every
// plug-in thread: make it once and never destroy it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/coreaudio/plugin_interface.h"

namespace kel::halhost {

struct PropertyNotification {
  AudioObjectID object = 0;
  std::vector<AudioObjectPropertyAddress> addresses;
};

struct ConfigChangeRequest {
  AudioObjectID device = 0;
  UInt64 action = 0;
  void* info = nullptr;
};

class HostInterface {
 public:
  static constexpr size_t kMaxKeptNotifications = 10000;

  HostInterface();
  HostInterface(const HostInterface&) = delete;
  HostInterface& operator=(const HostInterface&) = delete;

  // The table to pass to Initialize.
  AudioServerPlugInHostRef host() const { return &table_.iface; }

  // Notifications received since the last call, oldest first (at most kMaxKeptNotifications).
  std::vector<PropertyNotification> take_notifications();
  // Configuration-change requests received since the last call, oldest first.
  std::vector<ConfigChangeRequest> take_config_requests();
  // Waits until a notification or request is pending or the timeout passes; true when one is.
  bool wait(std::chrono::milliseconds timeout);

  uint64_t notifications_received() const;
  uint64_t notifications_dropped() const;
  uint64_t config_requests_received() const;

 private:
  struct Table {
    AudioServerPlugInHostInterface iface;
    HostInterface* self;
  };
  static HostInterface& self_of(AudioServerPlugInHostRef host);
  static OSStatus properties_changed(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                     const AudioObjectPropertyAddress* addresses);
  static OSStatus copy_from_storage(AudioServerPlugInHostRef host, CFStringRef key, CFTypeRef* out);
  static OSStatus write_to_storage(AudioServerPlugInHostRef host, CFStringRef key, CFTypeRef data);
  static OSStatus delete_from_storage(AudioServerPlugInHostRef host, CFStringRef key);
  static OSStatus request_config_change(AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action,
                                        void* info);

  Table table_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<PropertyNotification> notifications_;
  std::vector<ConfigChangeRequest> requests_;
  std::map<std::string, CFTypeRef> storage_;
  uint64_t received_ = 0;
  uint64_t dropped_ = 0;
  uint64_t requests_received_ = 0;
};

}  // namespace kel::halhost
