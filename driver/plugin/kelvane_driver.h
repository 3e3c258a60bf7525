#pragma once
#include <atomic>
#include <cstdint>

#include "driver/bridge/bridge_config.h"
#include "driver/bridge/network_bridge.h"
#include "driver/plugin/kelvane_device.h"
#include "driver/stagebox/stagebox_registry.h"
#include "platform/coreaudio/plugin_interface.h"
#include "platform/system_log.h"

namespace kel::driver {

// The system-log identifier of the plug-in.
extern const char* const kDriverLogSubsystem;

// The plug-in's one driver object, from load to exit: the function table its driver reference
// points at, the main device, the stagebox registry and the bridge it owns, the driver log they
// write to, the audio server's host interface, the system-log handle and the reference count. Every entry point maps the driver
// reference it receives back to this object with from().
class KelvaneDriver {
 public:
  // The driver object of this process, built when the plug-in is loaded.
  static KelvaneDriver& instance();
  // The driver object behind a driver reference; null for a reference this plug-in did not hand out.
  static KelvaneDriver* from(const void* driver);

  KelvaneDriver();
  // Stops and destroys the bridge, then the registry.
  ~KelvaneDriver();
  KelvaneDriver(const KelvaneDriver&) = delete;
  KelvaneDriver& operator=(const KelvaneDriver&) = delete;

  // The reference handed to the audio server: the address of the pointer to the function table.
  AudioServerPlugInDriverRef reference() { return &slot_.table; }

  KelvaneDevice& main_device() { return main_device_; }
  // The driver log of the plug-in, handed to the objects the driver makes.
  DriverLog& log() const { return log_; }

  AudioServerPlugInHostRef host() const { return host_.load(std::memory_order_acquire); }
  void set_host(AudioServerPlugInHostRef host) { host_.store(host, std::memory_order_release); }
  // The current system-log handle.
  os_log_t os_log() const { return os_log_.load(std::memory_order_acquire); }
  void set_os_log(os_log_t log) { os_log_.store(log, std::memory_order_release); }
  // The reference count after adding or removing one reference.
  int32_t add_reference() { return reference_count_.fetch_add(1) + 1; }
  int32_t remove_reference() { return reference_count_.fetch_sub(1) - 1; }

  // The stagebox registry; null before Initialize.
  StageboxRegistry* registry() const { return registry_.load(std::memory_order_acquire); }
  // Replaces the registry (the old one is destroyed); takes ownership.
  void replace_registry(StageboxRegistry* registry);

  // The bridge; null when there is none.
  NetworkBridge* bridge() const { return bridge_.load(std::memory_order_acquire); }
  // Replaces the bridge (the old one is stopped and destroyed) and hands it to the main device;
  // takes ownership.
  void replace_bridge(NetworkBridge* bridge);
  // Installs the main device's rate and buffer callback in a bridge; a change it applies to the main
  // device restarts a running bridge in the new configuration (on the main queue, never on the
  // bridge's own thread).
  void setup_bridge_callbacks(NetworkBridge& bridge);
  // The bridge configuration of the main device's current settings.
  BridgeConfig main_bridge_config();
  // Starts the bridge with the main device's settings and logs the outcome; false when it failed.
  bool start_main_bridge(NetworkBridge& bridge);
  // Stops a running bridge and starts it again with the main device's settings; nothing when none runs.
  void restart_main_bridge();

 private:
  // What the driver reference points at: the table pointer first, then the way back to its owner.
  struct Slot {
    AudioServerPlugInDriverInterface* table;
    KelvaneDriver* owner;
  };

  Slot slot_;
  bool config_refusals_logged_;  // set before the main device reads the configuration
  KelvaneDevice main_device_;
  DriverLog& log_;
  std::atomic<StageboxRegistry*> registry_{nullptr};
  std::atomic<NetworkBridge*> bridge_{nullptr};
  std::atomic<AudioServerPlugInHostRef> host_{nullptr};
  std::atomic<os_log_t> os_log_;
  std::atomic<int32_t> reference_count_{1};
};

}  // namespace kel::driver
