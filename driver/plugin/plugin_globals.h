#pragma once
// The process-wide objects of the plug-in, from load to exit.
#include <atomic>
#include <cstdint>
#include <string>

#include "driver/bridge/network_bridge.h"
#include "driver/plugin/kelvane_device.h"
#include "driver/stagebox/stagebox_registry.h"
#include "platform/coreaudio/plugin_interface.h"
#include "platform/host_time.h"
#include "platform/system_log.h"

namespace kel::driver {

// The system-log identifier of the plug-in.
extern const char* const kDriverLogSubsystem;

extern kel::platform::HostTimebase g_host_timebase;
extern KelvaneDevice g_main_device;
extern std::atomic<StageboxRegistry*> g_stagebox_registry;
extern std::atomic<NetworkBridge*> g_network_bridge;
extern std::atomic<AudioServerPlugInHostRef> g_host;
extern std::atomic<os_log_t> g_os_log;
extern std::atomic<int32_t> g_reference_count;
using ChannelNameHook = std::string (*)(uint32_t element, bool input);
extern std::atomic<ChannelNameHook> g_channel_name_hook;

// The current system-log handle.
inline os_log_t os_log_handle() { return g_os_log.load(std::memory_order_acquire); }

// Replaces the registry (the old one is destroyed); takes ownership.
void replace_registry(StageboxRegistry* registry);
// Replaces the bridge (the old one is stopped and destroyed); takes ownership.
void replace_bridge(NetworkBridge* bridge);
// A new bridge, 64-byte aligned and zero-filled before construction.
NetworkBridge* create_bridge();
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

}  // namespace kel::driver
