/*
 * Carries the plug-in through its life in the audio server: the factory hands out the driver
 * reference, Initialize builds the registry, bridge and timers, client calls keep the bridge and
 * hog mode current, and the last release takes the bridge down. Functions that use the driver
 * reference first map it through KelvaneDriver::from and refuse one that yields null. Their shared
 * state sits in the one KelvaneDriver, whose registry and bridge pointers can be null, so the code
 * running after Initialize tests them before use.
 */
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
#include "driver/plugin/kelvane_driver.h"
#include "driver/plugin/plugin_log.h"
#include "platform/main_queue.h"
#include "platform/process_info.h"
#include "platform/system_log.h"

namespace kel::driver {
namespace {

using kel::platform::system_log;


// The constant UUID comes from a Core Foundation Get call, so it is not released here.
bool uuid_equals(CFUUIDRef a, const CFUUIDBytes& b) {
  CFUUIDRef constant = CFUUIDGetConstantUUIDWithBytes(nullptr, b.byte0, b.byte1, b.byte2, b.byte3, b.byte4, b.byte5,
                                                      b.byte6, b.byte7, b.byte8, b.byte9, b.byte10, b.byte11,
                                                      b.byte12, b.byte13, b.byte14, b.byte15);
  return CFEqual(a, constant);
}

// The stagebox device whose device ID (not a stream or control) this is, with its slot.
StageboxDevice* stagebox_device_for(KelvaneDriver& drv, AudioObjectID id, size_t* slot) {
  const DecodedObject d = decode_object(id, drv.registry());
  // Stream, volume and mute IDs of a stagebox are turned away as well; slot is written only on
  // success.
  if (d.kind != ObjectKind::kStageboxDevice) return nullptr;
  *slot = d.slot;
  return d.stagebox;
}

// Gives hog mode back when the leaving client held it, and tells the host.
bool release_hog(KelvaneDriver& drv, HalDeviceBase& device, AudioObjectID id, pid_t pid) {
  int32_t expected = int32_t(pid);
  // The exchange succeeds only if the leaving process is the holder, and -1 then marks the device
  // as free. With holder 501 and leaving process 502 it fails, 501 keeps the device and nobody is
  // notified.
  if (!device.hog_pid().compare_exchange_strong(expected, -1)) return false;
  AudioServerPlugInHostRef h = drv.host();
  if (h && h->PropertiesChanged) {
    const AudioObjectPropertyAddress a{kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeGlobal, 0};
    h->PropertiesChanged(h, id, 1, &a);
  }
  return true;
}

// The timers are function-local statics, so a repeated Initialize adds no second pair. Their
// callbacks fetch the registry anew at each run, because Initialize can replace it between two
// runs.
void start_timers(KelvaneDriver& drv) {
  auto& queue = kel::platform::MainQueue::main();
  static const auto scan_timer = queue.add_timer(2'000'000'000ull, 2'000'000'000ull, 200'000'000ull, [&drv] {
    if (StageboxRegistry* r = drv.registry()) r->scan();
  });
  static const auto tick_timer = queue.add_timer(100'000'000ull, 100'000'000ull, 20'000'000ull, [&drv] {
    if (StageboxRegistry* r = drv.registry()) r->tick();
    // The I/O trace is drained even while there is no registry.
    drain_io_trace(io_trace_ring(), DriverLog::instance());
  });
  (void)scan_timer;
  (void)tick_timer;
}

}  // namespace

HRESULT plugin_query_interface(void* driver, REFIID uuid, LPVOID* out_interface) {
  KelvaneDriver* drv = KelvaneDriver::from(driver);
  if (!drv) return E_NOINTERFACE;
  CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(nullptr, uuid);
  const bool offered =
      uuid_equals(requested, IUnknownUUIDBytes) || uuid_equals(requested, kAudioServerPlugInDriverInterfaceUUIDBytes);
  // Released before the returns below, so that no path leaks the UUID made by the Create call.
  if (requested) CFRelease(requested);
  if (!out_interface) return E_NOINTERFACE;
  if (!offered) {
    *out_interface = nullptr;
    return E_NOINTERFACE;
  }
  // The caller gets a reference of its own and owes one release for it.
  drv->add_reference();
  *out_interface = drv->reference();
  return S_OK;
}

ULONG plugin_add_ref(void* driver) {
  KelvaneDriver* drv = KelvaneDriver::from(driver);
  return drv ? ULONG(drv->add_reference()) : 0;
}

// The count starts at 1: a successful query makes it 2, and two releases bring it to 0. At 0 the
// bridge is stopped and destroyed, while the driver object and its registry stay in place.
ULONG plugin_release(void* driver) {
  KelvaneDriver* drv = KelvaneDriver::from(driver);
  if (!drv) return 0;
  const int32_t now = drv->remove_reference();
  if (now == 0) {
    system_log(drv->os_log(), "KelvaneAudio: driver unloaded");
    if (NetworkBridge* bridge = drv->bridge()) {
      if (bridge->running()) bridge->stop();
      drv->replace_bridge(nullptr);
    }
  }
  return ULONG(now);
}

// The order matters: the host is stored before the registry is built with it, and the registry is
// published before its transports are started. The bridge is created and wired up here but not
// started.
OSStatus plugin_initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
  KelvaneDriver* drv = KelvaneDriver::from(driver);
  if (!drv) return kAudioHardwareBadObjectError;
  KelvaneDevice& main = drv->main_device();
  drv->set_host(host);
  main.set_host(host);
  main.set_object_id(kMainDeviceId);

  StageboxRegistryCollaborators collaborators;
  // The two answers differ: nullopt says that no bridge exists, an empty list that one exists but
  // reports no boxes. The bridge is looked up at each call, since it is created after the registry
  // and can go away later.
  collaborators.bridge_peers = [drv]() -> std::optional<std::vector<kel::BeaconPeer>> {
    // While the bridge object exists the boxes come from its discovery beacon, and it has none.
    if (!drv->bridge()) return std::nullopt;
    return std::vector<kel::BeaconPeer>{};
  };
  drv->replace_registry(new StageboxRegistry(host, std::move(collaborators)));
  drv->registry()->ensure_transports_running();

  drv->set_os_log(kel::platform::system_log_create(kDriverLogSubsystem, "driver"));
  system_log(drv->os_log(), "KelvaneAudio: initialized (%u in, %u out)", 80u, 80u);
  log().logf("Initialize: %u in, %u out, default SR=%u, ZeroTSPeriod=%u", 80u, 80u, 48000u, 16384u);

  NetworkBridge* bridge = new NetworkBridge(drv->log());
  // From here the driver owns the bridge; the raw pointer is used below only to finish setting it
  // up.
  drv->replace_bridge(bridge);
  drv->setup_bridge_callbacks(*bridge);
  bridge->set_channel_count(main.input_channels());
  main.set_channel_name_hook(&bridge_channel_name);
  start_timers(*drv);
  return kAudioHardwareNoError;
}

// The host cannot create devices; the stagebox devices come from the registry.
OSStatus plugin_create_device(AudioServerPlugInDriverRef, CFTypeRef, const AudioServerPlugInClientInfo*,
                              AudioObjectID*) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus plugin_destroy_device(AudioServerPlugInDriverRef, AudioObjectID) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus plugin_add_device_client(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                  const AudioServerPlugInClientInfo* client) {
  KelvaneDriver* drv = KelvaneDriver::from(driver);
  if (!drv) return kAudioHardwareBadObjectError;
  if (!client) return kAudioHardwareNoError;
  char name[4096];
  std::snprintf(name, sizeof name, "%s", "Unknown Client");
  char bundle[256];
  // The bundle ID is the first choice. It is passed over when missing or when its UTF-8 form does
  // not fit in 255 bytes plus the terminator, and the placeholder then stays in name.
  if (client->mBundleID && CFStringGetCString(client->mBundleID, bundle, sizeof bundle, kCFStringEncodingUTF8))
    std::snprintf(name, sizeof name, "%s", bundle);
  // An empty bundle ID also lands here. If the process name cannot be had either, name keeps what
  // it held.
  if (name[0] == 0 || std::strcmp(name, "Unknown Client") == 0) {
    char proc[4096];
    if (kel::platform::process_name(client->mProcessID, proc, sizeof proc) > 0)
      std::snprintf(name, sizeof name, "%s", proc);
  }
  char shown[4096];
  escape_log_text(name, shown, sizeof shown);
  system_log(drv->os_log(), "KelvaneAudio: client added (pid=%d, name=%s, dev=%u)", int(client->mProcessID), shown,
             device);
  log().logf("AddClient: pid=%d name=%s dev=%u", int(client->mProcessID), name, device);
  // The bridge tracks clients of the main device only; for a stagebox the call just logs.
  if (device == kMainDeviceId) {
    if (NetworkBridge* bridge = drv->bridge()) bridge->add_client(client->mProcessID, name, client->mClientID);
  }
  return kAudioHardwareNoError;
}

OSStatus plugin_remove_device_client(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                     const AudioServerPlugInClientInfo* client) {
  KelvaneDriver* drv = KelvaneDriver::from(driver);
  if (!drv) return kAudioHardwareBadObjectError;
  if (!client) return kAudioHardwareNoError;
  const pid_t pid = client->mProcessID;
  system_log(drv->os_log(), "KelvaneAudio: client removed (pid=%d, dev=%u)", int(pid), device);
  log().logf("RemoveClient: pid=%d dev=%u", int(pid), device);
  if (device == kMainDeviceId) {
    if (NetworkBridge* bridge = drv->bridge()) bridge->remove_client(pid);
    // A client may leave without giving hog mode back, which would lock other processes out of the
    // device.
    if (release_hog(*drv, drv->main_device(), kMainDeviceId, pid))
      system_log(drv->os_log(), "KelvaneAudio: Hog Mode auto-released on client PID %d exit", int(pid));
    return kAudioHardwareNoError;
  }
  size_t slot = 0;
  if (StageboxDevice* d = stagebox_device_for(*drv, device, &slot)) {
    // The stagebox stops by client ID, whereas hog mode below is matched by process ID.
    d->stop_client(client->mClientID);
    if (release_hog(*drv, *d, device, pid))
      system_log(drv->os_log(), "KelvaneAudio Stagebox#%zu: Hog Mode auto-released on client PID %d exit", slot,
                 int(pid));
  }
  return kAudioHardwareNoError;
}

OSStatus plugin_perform_device_configuration_change(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                                    UInt64 action, void*) {
  KelvaneDriver* drv = KelvaneDriver::from(driver);
  if (!drv) return kAudioHardwareBadObjectError;
  // Action 1 is the only one handled; any other number is accepted without effect.
  if (action != 1) return kAudioHardwareNoError;
  size_t slot = 0;
  if (StageboxDevice* d = stagebox_device_for(*drv, device, &slot)) {
    log().logf("StageboxDevice: PerformDeviceConfigChange(SetSampleRate) вход, объявлено %.0f Hz", d->nominal_rate());
    // A rate of 0 means nothing is pending: the apply steps are skipped and the host is still
    // notified.
    if (const uint32_t rate = d->take_pending_rate()) {
      // The pending geometry goes in before the rate is applied.
      d->apply_pending_geometry();
      const OSStatus status = d->apply_sample_rate(rate, true);
      if (status != kAudioHardwareNoError) {
        log().logf("StageboxDevice: PerformDeviceConfigChange(SetSampleRate) выход, статус %d, объявлено %.0f Hz",
                   int(status), d->nominal_rate());
        // On failure the host is not told of a change.
        return status;
      }
    }
    if (d->host()) d->notify_properties_changed(d->ids().device, d->ids().input_stream, d->ids().output_stream);
    log().logf("StageboxDevice: PerformDeviceConfigChange(SetSampleRate) выход, статус %d, объявлено %.0f Hz", 0,
               d->nominal_rate());
    return kAudioHardwareNoError;
  }
  KelvaneDevice& main = drv->main_device();
  // The main device has nothing to apply here, only to announce: 2, 3 and 4 are the IDs of the
  // device, its input stream and its output stream.
  if (device == kMainDeviceId && main.host()) main.notify_properties_changed(2, 3, 4);
  return kAudioHardwareNoError;
}

OSStatus plugin_abort_device_configuration_change(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) {
  return kAudioHardwareNoError;
}

}  // namespace kel::driver

// C linkage keeps the name unmangled, because CFPlugIn finds a factory by its name. A type other
// than the audio server plug-in type gets null, before this function touches the driver object.
extern "C" void* KelvaneAudioDriverFactory(CFAllocatorRef, CFUUIDRef requested_type) {
  using namespace kel::driver;
  DriverLog::instance().logf("Factory called");
  if (!uuid_equals(requested_type, kAudioServerPlugInTypeUUIDBytes)) {
    DriverLog::instance().logf("Factory: UUID mismatch, returning NULL");
    return nullptr;
  }
  kel::platform::system_log(KelvaneDriver::instance().os_log(), "KelvaneAudio: factory called — creating driver");
  DriverLog::instance().logf("Factory: UUID matched, returning driver interface");
  return driver_reference();
}
