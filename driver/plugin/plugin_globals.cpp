#include "driver/plugin/plugin_globals.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/wire/media_clock.h"
#include "driver/plugin/io_counters.h"
#include "driver/stagebox/steady_cancellable_wait.h"

namespace kel::driver {

const char* const kDriverLogSubsystem = "com.kelvane.audio.driver";

// Defined in this order on purpose: the timebase first, then the main device (whose constructor
// starts the driver log), then the exit handlers, which therefore run before the log's own.
kel::platform::HostTimebase g_host_timebase = kel::platform::host_timebase();
KelvaneDevice g_main_device;
std::atomic<StageboxRegistry*> g_stagebox_registry{nullptr};
std::atomic<NetworkBridge*> g_network_bridge{nullptr};
std::atomic<AudioServerPlugInHostRef> g_host{nullptr};
std::atomic<os_log_t> g_os_log{kel::platform::system_log_default()};
std::atomic<int32_t> g_reference_count{1};
std::atomic<ChannelNameHook> g_channel_name_hook{nullptr};

namespace {

void destroy_bridge(NetworkBridge* bridge) {
  if (!bridge) return;
  bridge->~NetworkBridge();
  std::free(bridge);
}

void destroy_registry_at_exit() { delete g_stagebox_registry.exchange(nullptr); }

void destroy_bridge_at_exit() {
  NetworkBridge* bridge = g_network_bridge.exchange(nullptr);
  if (bridge) g_main_device.set_bridge(nullptr);
  destroy_bridge(bridge);
}

const bool g_exit_handlers_registered = [] {
  // The teardown stops threads that still count, publish the media clock and log: build those
  // process-wide objects first, so that they are destroyed only after the handlers have run.
  (void)io_counters();
  (void)kel::MediaClock::instance();
  (void)SteadyCancellableWait::instance();
  std::atexit(destroy_registry_at_exit);
  std::atexit(destroy_bridge_at_exit);
  return true;
}();

}  // namespace

void replace_registry(StageboxRegistry* registry) { delete g_stagebox_registry.exchange(registry); }

NetworkBridge* create_bridge() {
  void* memory = std::aligned_alloc(64, (sizeof(NetworkBridge) + 63) / 64 * 64);
  if (!memory) return nullptr;
  std::memset(memory, 0, sizeof(NetworkBridge));
  return new (memory) NetworkBridge();
}

void replace_bridge(NetworkBridge* bridge) {
  NetworkBridge* old = g_network_bridge.exchange(bridge);
  g_main_device.set_bridge(bridge);
  if (old && old != bridge) {
    if (old->running()) old->stop();
    destroy_bridge(old);
  }
}

void setup_bridge_callbacks(NetworkBridge& bridge) {
  bridge.set_hal_callback([](uint32_t rate, uint32_t frames) { g_main_device.on_bridge_rate_buffer(rate, frames); });
}

}  // namespace kel::driver
