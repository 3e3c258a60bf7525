#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/core/driver_log.h"
#include "driver/core/log_text_escape.h"
#include "driver/plugin/driver_entry_points.h"
#include "driver/plugin/io_trace_ring.h"
#include "driver/plugin/object_tree.h"
#include "driver/plugin/plugin_globals.h"
#include "platform/main_queue.h"
#include "platform/process_info.h"
#include "platform/system_log.h"

namespace kel::driver {
namespace {

using kel::platform::system_log;

DriverLog& log() { return DriverLog::instance(); }

bool uuid_equals(CFUUIDRef a, const CFUUIDBytes& b) {
  CFUUIDRef constant = CFUUIDGetConstantUUIDWithBytes(nullptr, b.byte0, b.byte1, b.byte2, b.byte3, b.byte4, b.byte5,
                                                      b.byte6, b.byte7, b.byte8, b.byte9, b.byte10, b.byte11,
                                                      b.byte12, b.byte13, b.byte14, b.byte15);
  return CFEqual(a, constant);
}

StageboxRegistry* registry() { return g_stagebox_registry.load(std::memory_order_acquire); }

// The stagebox device whose device ID (not a stream or control) this is, with its slot.
StageboxDevice* stagebox_device_for(AudioObjectID id, size_t* slot) {
  const DecodedObject d = decode_object(id, registry());
  if (d.kind != ObjectKind::kStageboxDevice) return nullptr;
  *slot = d.slot;
  return d.stagebox;
}

// Gives hog mode back when the leaving client held it, and tells the host.
bool release_hog(HalDeviceBase& device, AudioObjectID id, pid_t pid) {
  int32_t expected = int32_t(pid);
  if (!device.hog_pid().compare_exchange_strong(expected, -1)) return false;
  AudioServerPlugInHostRef h = g_host.load(std::memory_order_acquire);
  if (h && h->PropertiesChanged) {
    const AudioObjectPropertyAddress a{kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeGlobal, 0};
    h->PropertiesChanged(h, id, 1, &a);
  }
  return true;
}

void start_timers() {
  auto& queue = kel::platform::MainQueue::main();
  static const auto scan_timer = queue.add_timer(2'000'000'000ull, 2'000'000'000ull, 200'000'000ull, [] {
    if (StageboxRegistry* r = registry()) r->scan();
  });
  static const auto tick_timer = queue.add_timer(100'000'000ull, 100'000'000ull, 20'000'000ull, [] {
    if (StageboxRegistry* r = registry()) r->tick();
    drain_io_trace(io_trace_ring(), DriverLog::instance());
  });
  (void)scan_timer;
  (void)tick_timer;
}

}  // namespace

HRESULT plugin_query_interface(void*, REFIID uuid, LPVOID* out_interface) {
  CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(nullptr, uuid);
  const bool offered =
      uuid_equals(requested, IUnknownUUIDBytes) || uuid_equals(requested, kAudioServerPlugInDriverInterfaceUUIDBytes);
  if (requested) CFRelease(requested);
  if (!out_interface) return E_NOINTERFACE;
  if (!offered) {
    *out_interface = nullptr;
    return E_NOINTERFACE;
  }
  g_reference_count.fetch_add(1);
  *out_interface = driver_reference();
  return S_OK;
}

ULONG plugin_add_ref(void*) { return ULONG(g_reference_count.fetch_add(1) + 1); }

ULONG plugin_release(void*) {
  const int32_t now = g_reference_count.fetch_sub(1) - 1;
  if (now == 0) {
    system_log(os_log_handle(), "KelvaneAudio: driver unloaded");
    if (NetworkBridge* bridge = g_network_bridge.load(std::memory_order_acquire)) {
      if (bridge->running()) bridge->stop();
      replace_bridge(nullptr);
    }
  }
  return ULONG(now);
}

OSStatus plugin_initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) {
  g_host.store(host, std::memory_order_release);
  g_main_device.set_host(host);
  g_main_device.set_object_id(kMainDeviceId);

  StageboxRegistryCollaborators collaborators;
  collaborators.bridge_peers = []() -> std::optional<std::vector<kel::BeaconPeer>> {
    // While the bridge object exists the boxes come from its discovery beacon, and it has none.
    if (!g_network_bridge.load(std::memory_order_acquire)) return std::nullopt;
    return std::vector<kel::BeaconPeer>{};
  };
  replace_registry(new StageboxRegistry(host, std::move(collaborators)));
  registry()->ensure_transports_running();

  g_os_log.store(kel::platform::system_log_create(kDriverLogSubsystem, "driver"), std::memory_order_release);
  system_log(os_log_handle(), "KelvaneAudio: initialized (%u in, %u out)", 80u, 80u);
  log().logf("Initialize: %u in, %u out, default SR=%u, ZeroTSPeriod=%u", 80u, 80u, 48000u, 16384u);

  NetworkBridge* bridge = create_bridge();
  replace_bridge(bridge);
  if (bridge) {
    setup_bridge_callbacks(*bridge);
    bridge->set_channel_count(g_main_device.input_channels());
  }
  g_channel_name_hook.store(&bridge_channel_name, std::memory_order_release);
  start_timers();
  return kAudioHardwareNoError;
}

OSStatus plugin_create_device(AudioServerPlugInDriverRef, CFTypeRef, const AudioServerPlugInClientInfo*,
                              AudioObjectID*) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus plugin_destroy_device(AudioServerPlugInDriverRef, AudioObjectID) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus plugin_add_device_client(AudioServerPlugInDriverRef, AudioObjectID device,
                                  const AudioServerPlugInClientInfo* client) {
  if (!client) return kAudioHardwareNoError;
  char name[4096];
  std::snprintf(name, sizeof name, "%s", "Unknown Client");
  char bundle[256];
  if (client->mBundleID && CFStringGetCString(client->mBundleID, bundle, sizeof bundle, kCFStringEncodingUTF8))
    std::snprintf(name, sizeof name, "%s", bundle);
  if (name[0] == 0 || std::strcmp(name, "Unknown Client") == 0) {
    char proc[4096];
    if (kel::platform::process_name(client->mProcessID, proc, sizeof proc) > 0)
      std::snprintf(name, sizeof name, "%s", proc);
  }
  char shown[4096];
  escape_log_text(name, shown, sizeof shown);
  system_log(os_log_handle(), "KelvaneAudio: client added (pid=%d, name=%s, dev=%u)", int(client->mProcessID), shown,
             device);
  log().logf("AddClient: pid=%d name=%s dev=%u", int(client->mProcessID), name, device);
  if (device == kMainDeviceId) {
    if (NetworkBridge* bridge = g_network_bridge.load(std::memory_order_acquire))
      bridge->add_client(client->mProcessID, name, client->mClientID);
  }
  return kAudioHardwareNoError;
}

OSStatus plugin_remove_device_client(AudioServerPlugInDriverRef, AudioObjectID device,
                                     const AudioServerPlugInClientInfo* client) {
  if (!client) return kAudioHardwareNoError;
  const pid_t pid = client->mProcessID;
  system_log(os_log_handle(), "KelvaneAudio: client removed (pid=%d, dev=%u)", int(pid), device);
  log().logf("RemoveClient: pid=%d dev=%u", int(pid), device);
  if (device == kMainDeviceId) {
    if (NetworkBridge* bridge = g_network_bridge.load(std::memory_order_acquire)) bridge->remove_client(pid);
    if (release_hog(g_main_device, kMainDeviceId, pid))
      system_log(os_log_handle(), "KelvaneAudio: Hog Mode auto-released on client PID %d exit", int(pid));
    return kAudioHardwareNoError;
  }
  size_t slot = 0;
  if (StageboxDevice* d = stagebox_device_for(device, &slot)) {
    d->stop_client(client->mClientID);
    if (release_hog(*d, device, pid))
      system_log(os_log_handle(), "KelvaneAudio Stagebox#%zu: Hog Mode auto-released on client PID %d exit", slot,
                 int(pid));
  }
  return kAudioHardwareNoError;
}

OSStatus plugin_perform_device_configuration_change(AudioServerPlugInDriverRef, AudioObjectID device, UInt64 action,
                                                    void*) {
  if (action != 1) return kAudioHardwareNoError;
  size_t slot = 0;
  if (StageboxDevice* d = stagebox_device_for(device, &slot)) {
    log().logf("StageboxDevice: PerformDeviceConfigChange(SetSampleRate) вход, объявлено %.0f Hz", d->nominal_rate());
    if (const uint32_t rate = d->take_pending_rate()) {
      d->apply_pending_geometry();
      const OSStatus status = d->apply_sample_rate(rate, true);
      if (status != kAudioHardwareNoError) {
        log().logf("StageboxDevice: PerformDeviceConfigChange(SetSampleRate) выход, статус %d, объявлено %.0f Hz",
                   int(status), d->nominal_rate());
        return status;
      }
    }
    if (d->host()) d->notify_properties_changed(d->ids().device, d->ids().input_stream, d->ids().output_stream);
    log().logf("StageboxDevice: PerformDeviceConfigChange(SetSampleRate) выход, статус %d, объявлено %.0f Hz", 0,
               d->nominal_rate());
    return kAudioHardwareNoError;
  }
  if (device == kMainDeviceId && g_main_device.host()) g_main_device.notify_properties_changed(2, 3, 4);
  return kAudioHardwareNoError;
}

OSStatus plugin_abort_device_configuration_change(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) {
  return kAudioHardwareNoError;
}

}  // namespace kel::driver

extern "C" void* KelvaneAudioDriverFactory(CFAllocatorRef, CFUUIDRef requested_type) {
  using namespace kel::driver;
  DriverLog::instance().logf("Factory called");
  if (!uuid_equals(requested_type, kAudioServerPlugInTypeUUIDBytes)) {
    DriverLog::instance().logf("Factory: UUID mismatch, returning NULL");
    return nullptr;
  }
  kel::platform::system_log(os_log_handle(), "KelvaneAudio: factory called — creating driver");
  DriverLog::instance().logf("Factory: UUID matched, returning driver interface");
  return driver_reference();
}
