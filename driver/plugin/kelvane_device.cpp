/*
 * Holds the main device's settings and timeline and keeps them in step with the host, the network
 * bridge and the saved configuration. Construction loads the configuration; later changes of rate,
 * buffer size and channel count are checked against fixed limits and stored in atomics that can be
 * read without a lock, while the server settings sit behind lock_. Zero-timestamp requests also
 * feed the bridge's measured rate into the clock while IO runs.
 */
#include "driver/plugin/kelvane_device.h"

#include "common/config/driver_config.h"
#include "driver/bridge/network_bridge.h"
#include "driver/bridge/ptp_sync.h"
#include "driver/core/driver_log.h"
#include "driver/core/fill_zero_timestamp.h"
#include "driver/core/mach_host_clock.h"
#include "driver/plugin/plugin_log.h"

namespace kel::driver {

const char* const kMainDeviceUid = "com.kelvane.audio.device.main";

// The rate must agree with the initial value of rate_, and 16384 is the period that start_io
// prints as a literal; at 48 kHz it lasts about 341 ms.
KelvaneDevice::KelvaneDevice() : HalDeviceBase(default_mach_clock(), 48000, 16384, 1024) {
  log().logf("KelvaneDevice() created: ticks_per_frame=%.2f sr=%u", clock().ticks_per_frame(), 48000u);
  load_config();
}

KelvaneDevice::~KelvaneDevice() = default;

void KelvaneDevice::load_config() {
  const DriverConfig config = load_driver_config("");
  // Called before lock_ is taken, since it may call into the host and updates the configuration
  // file.
  set_channel_count(config.channel_count);
  std::lock_guard<std::mutex> l(lock_);
  const bool configured = !config.server_ip.empty() && config.server_ip != "auto";
  // An empty address or "auto" leaves event_host_ as it was and only clears the flag.
  if (configured) event_host_ = config.server_ip;
  server_configured_ = configured;
}

bool KelvaneDevice::server_configured() const {
  std::lock_guard<std::mutex> l(lock_);
  return server_configured_;
}

uint16_t KelvaneDevice::server_port() const {
  std::lock_guard<std::mutex> l(lock_);
  return server_port_;
}

void KelvaneDevice::set_channel_count(int32_t count) {
  if (count != 64 && count != 80 && count != 128 && count != 256) return;
  const uint32_t n = uint32_t(count);
  input_channels_.store(n, std::memory_order_relaxed);
  output_channels_.store(n, std::memory_order_relaxed);
  // The active counts return to the full width, so a narrower choice made earlier does not survive
  // a change of count.
  active_input_.store(n, std::memory_order_relaxed);
  active_output_.store(n, std::memory_order_relaxed);
  if (NetworkBridge* b = bridge()) b->set_channel_count(n);
  // Read once, so that the test and the call below use the same host pointer.
  AudioServerPlugInHostRef h = host();
  const uint32_t id = object_id();
  if (h && h->PropertiesChanged && id != 0) {
    const AudioObjectPropertyAddress addresses[3] = {
        {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, 0},
        {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput, 0},
        {kAudioDevicePropertyDiff, kAudioObjectPropertyScopeGlobal, 0},
    };
    h->PropertiesChanged(h, id, 3, addresses);
  }
  // A configuration that could not be read is left as it is, never replaced by the defaults.
  std::string error;
  const auto set_count = [count](DriverConfig& config) {
    config.channel_count = count;
    return true;
  };
  // A failed save is only logged: the new count is already in force in the device and stays so.
  if (update_driver_config("", set_count, &error) != DriverConfigUpdate::kDone)
    log().logf("KelvaneDevice: channel count %d not saved: %s", count, error.c_str());
  clock().rebase();
}

OSStatus KelvaneDevice::apply_sample_rate(uint32_t rate, bool send_event) {
  if (rate != 44100 && rate != 48000 && rate != 88200 && rate != 96000) return kAudioHardwareUnsupportedOperationError;
  rate_.store(rate, std::memory_order_relaxed);
  // The frame duration follows the rate: with a 24 MHz host clock, 48000 Hz gives 500 ticks per
  // frame and 96000 Hz gives 250.
  clock().reset(rate);
  log().logf("apply_sample_rate: %u \xE2\x86\x92 ticks_per_frame=%.2f seed=%llu", rate, clock().ticks_per_frame(),
             static_cast<unsigned long long>(clock().seed()));
  // The event carries both settings, so the unchanged buffer size goes along with the new rate.
  if (send_event) send_hal_config_event(buffer_frames(), rate);
  return kAudioHardwareNoError;
}

OSStatus KelvaneDevice::set_buffer_frames(uint32_t frames, bool send_event) {
  if (frames < 16 || frames > 4096) return kAudioHardwareUnsupportedOperationError;
  buffer_frames_.store(frames, std::memory_order_relaxed);
  log().logf("set_buffer_frames: %u", frames);
  if (send_event) send_hal_config_event(frames, rate());
  return kAudioHardwareNoError;
}

OSStatus KelvaneDevice::start_io() {
  io_running_.store(true, std::memory_order_relaxed);
  io_cycles_.store(0, std::memory_order_relaxed);
  clock().rebase();
  log().logf("start_io: ticks_per_frame=%.2f period=%u seed=%llu", clock().ticks_per_frame(), 16384u,
             static_cast<unsigned long long>(clock().seed()));
  return kAudioHardwareNoError;
}

OSStatus KelvaneDevice::get_zero_timestamp(Float64* sample_time, UInt64* host_time, UInt64* seed) {
  NetworkBridge* b = bridge();
  // A locked PTP follower moves the host times onto the clock domain's time.
  double offset_ns = 0.0;
  // The offset applies to host times alone, so it is not looked up when the caller wants none;
  // without a locked follower it stays 0.
  if (b != nullptr && host_time != nullptr) {
    const kel::PtpSync* ptp = b->active_ptp();
    if (ptp != nullptr && ptp->locked.load(std::memory_order_acquire))
      offset_ns = ptp->offset_ns.load(std::memory_order_relaxed);
  }
  const OSStatus status = fill_zero_timestamp(clock(), offset_ns, sample_time, host_time, seed);
  // The server's measured rate disciplines the frame duration while IO runs.
  if (b != nullptr && io_running()) {
    const RateEstimate rate = b->rate_estimate();
    // Runs after the timestamp has been filled, so a correction shows from the next request on.
    // The result is a set of flags, and only a step counts as a resync, in the device and in the
    // bridge alike.
    const uint16_t result = clock().discipline(rate.usable, rate.rate_ppb, ZeroTimestampClock::kStepThresholdPpm);
    if ((result & ZeroTimestampClock::kStepped) != 0) {
      resync_count_.fetch_add(1, std::memory_order_relaxed);
      b->count_timeline_step();
    }
  }
  return status;
}

void KelvaneDevice::on_bridge_rate_buffer(uint32_t rate, uint32_t frames) {
  bool rate_changed = false;
  bool buffer_changed = false;
  // Zero or the current value means no change: at 48000 Hz and 256 frames, a call with 96000 and 0
  // touches only the rate.
  if (rate != 0 && rate != this->rate()) {
    // No event is sent from here, because the change came from the bridge and the host is notified
    // below.
    apply_sample_rate(rate, false);
    rate_changed = true;
  }
  if (frames != 0 && frames != buffer_frames()) {
    buffer_changed = true;
    if (frames >= 16 && frames <= 4096) {
      buffer_frames_.store(frames, std::memory_order_relaxed);
      log().logf("set_buffer_frames: %u", frames);
    }
  }
  AudioServerPlugInHostRef h = host();
  // Without a host to notify, the values stored above still hold.
  if (!h || !h->PropertiesChanged) return;
  if (rate_changed) {
    const AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    h->PropertiesChanged(h, 2, 1, &a);
    if (host()) notify_properties_changed(2, 3, 4);
  }
  if (buffer_changed) {
    const AudioObjectPropertyAddress a{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0};
    h->PropertiesChanged(h, 2, 1, &a);
  }
}

std::string bridge_channel_name(const KelvaneDevice& device, uint32_t element, bool input) {
  NetworkBridge* bridge = device.bridge();
  // Elements count from 1, and 256 is the largest channel count the device accepts.
  if (!bridge || element < 1 || element > 256) return {};
  return bridge->channel_name(element, input);
}

}  // namespace kel::driver
