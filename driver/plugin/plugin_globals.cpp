#include "driver/plugin/plugin_globals.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/config/driver_config.h"
#include "driver/bridge/media_clock.h"
#include "driver/core/driver_log.h"
#include "driver/plugin/io_counters.h"
#include "driver/stagebox/steady_cancellable_wait.h"
#include "platform/main_queue.h"

namespace kel::driver {

const char* const kDriverLogSubsystem = "com.kelvane.audio.driver";

// Defined in this order on purpose: the timebase first, then the main device (whose constructor
// starts the driver log), then the exit handlers, which therefore run before the log's own.
kel::platform::HostTimebase g_host_timebase = kel::platform::host_timebase();
namespace {
// One log line per refused driver_config.json (repeated loads of the same file and reason say nothing more).
void log_config_refusal(const std::string& path, const std::string& why) {
  static std::mutex mutex;
  static std::string last;
  const std::string text = path + " (" + why + ")";
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (text == last) return;
    last = text;
  }
  DriverLog::instance().logf("driver_config.json refused: %s; defaults in force", text.c_str());
}
const bool g_config_refusals_logged = (set_driver_config_refusal_sink(&log_config_refusal), true);
}  // namespace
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
  bridge.set_hal_callback([](uint32_t rate, uint32_t frames) {
    const uint32_t old_rate = g_main_device.rate();
    const uint32_t old_frames = g_main_device.buffer_frames();
    g_main_device.on_bridge_rate_buffer(rate, frames);
    if (g_main_device.rate() == old_rate && g_main_device.buffer_frames() == old_frames) return;
    // This runs on the bridge's service thread, which a stop joins: restart from the main queue.
    kel::platform::MainQueue::main().async([] { restart_main_bridge(); });
  });
}

BridgeConfig main_bridge_config() {
  BridgeConfig config;
  config.server_ip = g_main_device.event_host();
  config.server_address_given = g_main_device.server_configured();
  config.server_port = g_main_device.server_port();
  config.local_port = uint16_t(config.server_port + 1);
  config.channels = g_main_device.output_channels();
  config.sample_rate = g_main_device.rate();
  return config;
}

bool start_main_bridge(NetworkBridge& bridge) {
  DriverLog& log = DriverLog::instance();
  const BridgeConfig config = main_bridge_config();
  log.logf("Bridge: старт %s:%u → :%u", config.server_ip.c_str(), config.server_port, config.local_port);
  if (!bridge.start(config)) {
    log.logf("WARNING: bridge failed to start (server=%s:%u) [%s]", config.server_ip.c_str(), config.server_port,
             bridge.start_trace().c_str());
    return false;
  }
  log.logf("Bridge started: %s:%u → :%u [%s]", config.server_ip.c_str(), config.server_port, config.local_port,
           bridge.start_trace().c_str());
  return true;
}

void restart_main_bridge() {
  NetworkBridge* bridge = g_network_bridge.load(std::memory_order_acquire);
  if (bridge == nullptr || !bridge->running()) return;
  DriverLog::instance().logf("Bridge: restart for %u Hz, %u frames", g_main_device.rate(), g_main_device.buffer_frames());
  bridge->stop();
  (void)start_main_bridge(*bridge);
}

}  // namespace kel::driver
