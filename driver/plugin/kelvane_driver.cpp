#include "driver/plugin/kelvane_driver.h"

#include <mutex>
#include <string>

#include "common/config/driver_config.h"
#include "driver/bridge/media_clock.h"
#include "driver/core/driver_log.h"
#include "driver/plugin/driver_entry_points.h"
#include "driver/plugin/io_counters.h"
#include "driver/stagebox/steady_cancellable_wait.h"
#include "platform/main_queue.h"

namespace kel::driver {

const char* const kDriverLogSubsystem = "com.kelvane.audio.driver";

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

KelvaneDriver the_driver;

}  // namespace

KelvaneDriver& KelvaneDriver::instance() { return the_driver; }

KelvaneDriver* KelvaneDriver::from(const void* driver) {
  if (driver == nullptr) return nullptr;
  const Slot* slot = static_cast<const Slot*>(driver);
  return slot->table == driver_interface_table() ? slot->owner : nullptr;
}

// Members are built in order: the configuration refusal sink, then the main device (whose
// constructor starts the driver log and reads the configuration).
KelvaneDriver::KelvaneDriver()
    : slot_{driver_interface_table(), this},
      config_refusals_logged_((set_driver_config_refusal_sink(&log_config_refusal), true)),
      log_(DriverLog::instance()),
      os_log_(kel::platform::system_log_default()) {
  (void)config_refusals_logged_;
  // The teardown stops threads that still count, publish the media clock and log: build those
  // process-wide objects first, so that they are destroyed only after this object.
  (void)io_counters();
  (void)kel::MediaClock::instance();
  (void)SteadyCancellableWait::instance();
}

KelvaneDriver::~KelvaneDriver() {
  if (NetworkBridge* bridge = bridge_.exchange(nullptr)) {
    main_device_.set_bridge(nullptr);
    delete bridge;
  }
  delete registry_.exchange(nullptr);
}

void KelvaneDriver::replace_registry(StageboxRegistry* registry) { delete registry_.exchange(registry); }

void KelvaneDriver::replace_bridge(NetworkBridge* bridge) {
  NetworkBridge* old = bridge_.exchange(bridge);
  main_device_.set_bridge(bridge);
  if (old && old != bridge) {
    if (old->running()) old->stop();
    delete old;
  }
}

void KelvaneDriver::setup_bridge_callbacks(NetworkBridge& bridge) {
  bridge.set_hal_callback([this](uint32_t rate, uint32_t frames) {
    const uint32_t old_rate = main_device_.rate();
    const uint32_t old_frames = main_device_.buffer_frames();
    main_device_.on_bridge_rate_buffer(rate, frames);
    if (main_device_.rate() == old_rate && main_device_.buffer_frames() == old_frames) return;
    // This runs on the bridge's service thread, which a stop joins: restart from the main queue.
    kel::platform::MainQueue::main().async([this] { restart_main_bridge(); });
  });
}

BridgeConfig KelvaneDriver::main_bridge_config() {
  BridgeConfig config;
  config.server_ip = main_device_.event_host();
  config.server_address_given = main_device_.server_configured();
  config.server_port = main_device_.server_port();
  config.local_port = uint16_t(config.server_port + 1);
  config.channels = main_device_.output_channels();
  config.sample_rate = main_device_.rate();
  return config;
}

bool KelvaneDriver::start_main_bridge(NetworkBridge& bridge) {
  DriverLog& log = log_;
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

void KelvaneDriver::restart_main_bridge() {
  NetworkBridge* bridge = this->bridge();
  if (bridge == nullptr || !bridge->running()) return;
  log_.logf("Bridge: restart for %u Hz, %u frames", main_device_.rate(), main_device_.buffer_frames());
  bridge->stop();
  (void)start_main_bridge(*bridge);
}

}  // namespace kel::driver
