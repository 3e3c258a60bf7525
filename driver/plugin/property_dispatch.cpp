/*
 * Answers the audio server's property calls: whether an object has a property, whether it can be
 * set, how large its value is, and reading or writing it. The object ID is decoded against the
 * current registry, its kind selects a property table, and the selector finds the row whose
 * functions do the work on a context object. The settable, size and read calls share with_row for
 * this. The write call switches on the kind itself, since the log lines and change notices that
 * follow a successful write differ from kind to kind.
 */
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "driver/plugin/driver_entry_points.h"
#include "driver/plugin/kelvane_driver.h"
#include "driver/plugin/property_tables.h"
#include "platform/system_log.h"

namespace kel::driver {
namespace {

using kel::platform::system_log;

// The UID string is made once and kept for the life of the process. The registry is read again at
// each call, as it is null before Initialize and can be replaced.
PlugInObject plugin_context(KelvaneDriver& drv) {
  static CFStringRef uid = kel::platform::cf_constant_string(kMainDeviceUid);
  return PlugInObject{uid, drv.registry()};
}

// Expects a stream kind in d: anything but a main stream is taken as a stagebox stream, and its
// device pointer is followed without a test. Exactly one of main and stagebox is set in the
// result, which is how a row can tell the two apart.
StreamObject stream_context(KelvaneDriver& drv, AudioObjectID id, const DecodedObject& d) {
  if (d.kind == ObjectKind::kMainStream)
    return StreamObject{id, d.input, kMainDeviceId, &drv.main_device(), nullptr};
  return StreamObject{id, d.input, d.stagebox->ids().device, nullptr, d.stagebox};
}

bool is_one_of(uint32_t selector, std::initializer_list<uint32_t> list) {
  for (uint32_t s : list)
    if (s == selector) return true;
  return false;
}

// Calls f with the context and the row for an existing object; returns false when the ID names nothing.
template <class F>
bool with_row(KelvaneDriver& drv, AudioObjectID id, uint32_t selector, F&& f) {
  // f is instantiated once per context and row type, so callers pass a generic lambda. It gets a
  // null row when the object exists but its table lacks the selector, and must test for that. For
  // kNone it is not called at all, so whatever default the caller set beforehand stands.
  const DecodedObject d = decode_object(id, drv.registry());
  switch (d.kind) {
    case ObjectKind::kNone:
      return false;
    case ObjectKind::kPlugIn: {
      // This context lives on the stack and is gone once f returns, so f must not keep a reference
      // to it. The same holds for the stream context below.
      PlugInObject p = plugin_context(drv);
      f(p, find_property_row(kPlugInTable, selector));
      return true;
    }
    case ObjectKind::kMainDevice:
      f(drv.main_device(), find_property_row(kKelvaneDeviceTable, selector));
      return true;
    case ObjectKind::kStageboxDevice:
      f(*d.stagebox, find_property_row(kStageboxDeviceTable, selector));
      return true;
    case ObjectKind::kMainStream:
    case ObjectKind::kStageboxStream: {
      StreamObject s = stream_context(drv, id, d);
      f(s, find_property_row(kStreamTable, selector));
      return true;
    }
    case ObjectKind::kVolume:
      // Volume and mute have no object of their own: both work on the stagebox device and differ
      // only in the table.
      f(*d.stagebox, find_property_row(kVolumeControlTable, selector));
      return true;
    case ObjectKind::kMute:
      f(*d.stagebox, find_property_row(kMuteControlTable, selector));
      return true;
  }
  return false;
}

void notify_host(KelvaneDriver& drv, AudioObjectID id, UInt32 count, const AudioObjectPropertyAddress* addresses) {
  AudioServerPlugInHostRef h = drv.host();
  // Before Initialize there is no host, and the notice is dropped.
  if (h && h->PropertiesChanged) h->PropertiesChanged(h, id, count, addresses);
}

}  // namespace

Boolean plugin_has_property(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                            const AudioObjectPropertyAddress* address) {
  KelvaneDriver* drv = KelvaneDriver::from(driver);
  if (!drv || !address) return 0;
  const uint32_t sel = address->mSelector;
  const DecodedObject d = decode_object(object, drv->registry());
  switch (d.kind) {
    case ObjectKind::kPlugIn:
      // The plug-in object answers from this fixed list, not from kPlugInTable, so a row added to
      // that table is not reported here until its selector joins the list.
      return is_one_of(sel, {kAudioObjectPropertyBaseClass, kAudioObjectPropertyClass, kAudioObjectPropertyOwner,
                             kAudioObjectPropertyManufacturer, kAudioObjectPropertyOwnedObjects,
                             kAudioPlugInPropertyDeviceList, kAudioPlugInPropertyTranslateUIDToDevice,
                             kAudioPlugInPropertyResourceBundle});
    case ObjectKind::kMainDevice:
    case ObjectKind::kStageboxDevice:
      // The element name is denied for element 0, the device as a whole; for element 1 and up the
      // table decides.
      if (sel == kAudioObjectPropertyElementName && address->mElement == 0) return 0;
      return d.kind == ObjectKind::kMainDevice ? find_property_row(kKelvaneDeviceTable, sel) != nullptr
                                               : find_property_row(kStageboxDeviceTable, sel) != nullptr;
    case ObjectKind::kMainStream:
    case ObjectKind::kStageboxStream:
      return find_property_row(kStreamTable, sel) != nullptr;
    case ObjectKind::kVolume:
      return find_property_row(kVolumeControlTable, sel) != nullptr;
    case ObjectKind::kMute:
      return find_property_row(kMuteControlTable, sel) != nullptr;
    case ObjectKind::kNone:
      return 0;
  }
  return 0;
}

OSStatus plugin_is_property_settable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                                     const AudioObjectPropertyAddress* address, Boolean* out_settable) {
  KelvaneDriver* drv = KelvaneDriver::from(driver);
  if (!drv) return kAudioHardwareBadObjectError;
  // Written first, so an unknown object or selector reads as not settable. The call still returns
  // success in those cases.
  if (out_settable) *out_settable = 0;
  if (!address || !out_settable) return kAudioHardwareNoError;
  with_row(*drv, object, address->mSelector, [&](auto&, const auto* row) {
    if (row) *out_settable = row->settable;
  });
  return kAudioHardwareNoError;
}

// The row computes the size from the context and the address alone, because the qualifier is not
// passed on. For an unknown object or selector the error set below stands and out_size is left
// untouched.
OSStatus plugin_get_property_data_size(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                                       const AudioObjectPropertyAddress* address, UInt32, const void*,
                                       UInt32* out_size) {
  KelvaneDriver* drv = KelvaneDriver::from(driver);
  if (!drv) return kAudioHardwareBadObjectError;
  if (!address || !out_size) return kAudioHardwareIllegalOperationError;
  HalPropertyRequest request;
  request.address = address;
  OSStatus status = kAudioHardwareUnknownPropertyError;
  with_row(*drv, object, address->mSelector, [&](auto& context, const auto* row) {
    if (!row) return;
    *out_size = row->size(context, request);
    status = kAudioHardwareNoError;
  });
  return status;
}

// Here the qualifier does reach the row, along with the caller's buffer size, and the row's own
// status is returned.
OSStatus plugin_get_property_data(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                  const void* qualifier, UInt32 in_size, UInt32* out_size, void* out_data) {
  KelvaneDriver* drv = KelvaneDriver::from(driver);
  if (!drv) return kAudioHardwareBadObjectError;
  if (!address || !out_size || !out_data) return kAudioHardwareIllegalOperationError;
  HalPropertyRequest request;
  request.address = address;
  request.qualifier = qualifier;
  request.qualifier_size = qualifier_size;
  OSStatus status = kAudioHardwareUnknownPropertyError;
  // An existing object with an unknown selector reports size 0 along with the error. For an ID
  // that names nothing this body does not run, so out_size keeps its old value.
  with_row(*drv, object, address->mSelector, [&](auto& context, const auto* row) {
    *out_size = 0;
    if (!row) return;
    status = row->get(context, request, in_size, out_data, out_size);
  });
  return status;
}

// Each branch keeps the same order: find the row, let its setter decide, and only after success
// log and notify the host. A refused write therefore announces no change.
OSStatus plugin_set_property_data(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                                  const AudioObjectPropertyAddress* address, UInt32, const void*, UInt32 in_size,
                                  const void* in_data) {
  KelvaneDriver* drv = KelvaneDriver::from(driver);
  if (!drv) return kAudioHardwareBadObjectError;
  if (!address || !in_data) return kAudioHardwareIllegalOperationError;
  const uint32_t sel = address->mSelector;
  const DecodedObject d = decode_object(object, drv->registry());
  os_log_t os_log = drv->os_log();
  KelvaneDevice& main_device = drv->main_device();
  HalPropertyRequest request;
  request.address = address;

  switch (d.kind) {
    case ObjectKind::kMainDevice:
    case ObjectKind::kStageboxDevice: {
      // Only the device setters are told which process is calling.
      request.client_pid = uint32_t(client_pid);
      const bool main = d.kind == ObjectKind::kMainDevice;
      OSStatus status;
      if (main) {
        const auto* row = find_property_row(kKelvaneDeviceTable, sel);
        // A row without a setter is read-only and gets the same error as a missing row.
        if (!row || !row->set) return kAudioHardwareUnknownPropertyError;
        status = row->set(main_device, request, in_size, in_data);
      } else {
        const auto* row = find_property_row(kStageboxDeviceTable, sel);
        if (!row || !row->set) return kAudioHardwareUnknownPropertyError;
        status = row->set(*d.stagebox, request, in_size, in_data);
      }
      if (status != kAudioHardwareNoError) return status;
      if (sel == kAudioDevicePropertyNominalSampleRate) {
        if (main) {
          system_log(os_log, "KelvaneAudio: set sample rate %.0f", double(main_device.rate()));
          // 2, 3 and 4 are the IDs of the main device and its input and output streams, so the
          // streams are announced along with the device.
          if (main_device.host()) main_device.notify_properties_changed(2, 3, 4);
        } else {
          StageboxDevice& sd = *d.stagebox;
          system_log(os_log, "KelvaneAudio Stagebox#%zu: set sample rate %.0f", d.slot, sd.nominal_rate());
          double requested = 0;
          if (in_size >= 8) std::memcpy(&requested, in_data, 8);
          // Announced only if the requested rate is already in force. With 48000 in force, a
          // request for 48000 is announced here; one for 96000 that leaves 48000 in force is not,
          // and plugin_perform_device_configuration_change sends the notice once it has applied a
          // pending rate.
          if (in_size >= 8 && requested == sd.nominal_rate() && sd.host())
            sd.notify_properties_changed(sd.ids().device, sd.ids().input_stream, sd.ids().output_stream);
        }
      } else if (sel == kAudioDevicePropertyBufferFrameSize) {
        if (main)
          system_log(os_log, "KelvaneAudio: set buffer frames %u", main_device.buffer_frames());
        else
          system_log(os_log, "KelvaneAudio Stagebox#%zu: set buffer frames %u", d.slot, d.stagebox->buffer_frames());
        notify_host(*drv, object, 1, address);
      } else if (sel == kAudioDevicePropertyHogMode) {
        // Read back from the device instead of the request, so the log shows who holds hog mode
        // after the setter has run; -1 means nobody.
        const int32_t owner = main ? main_device.hog_pid().load() : d.stagebox->hog_pid().load();
        if (main)
          system_log(os_log, "KelvaneAudio: set Hog Mode PID %d (by client %d)", owner, client_pid);
        else
          system_log(os_log, "KelvaneAudio Stagebox#%zu: set Hog Mode PID %d (by client %d)", d.slot, owner,
                     client_pid);
        notify_host(*drv, object, 1, address);
      }
      return kAudioHardwareNoError;
    }
    case ObjectKind::kMainStream:
    case ObjectKind::kStageboxStream: {
      const char* tag = d.kind == ObjectKind::kStageboxStream ? " Stagebox" : "";
      StreamObject s = stream_context(*drv, object, d);
      const auto* row = find_property_row(kStreamTable, sel);
      // The error is the default, so a missing row, a row without a setter and a setter's refusal
      // all end in the same rejection log line.
      OSStatus status = kAudioHardwareUnknownPropertyError;
      if (row && row->set) status = row->set(s, request, in_size, in_data);
      if (status != kAudioHardwareNoError) {
        system_log(os_log, "KelvaneAudio%s: set stream property REJECTED sel=%u err=%d", tag, sel, int(status));
        return status;
      }
      if (sel == kAudioStreamPropertyVirtualFormat || sel == kAudioStreamPropertyPhysicalFormat) {
        AudioStreamBasicDescription f;
        // The caller's buffer is untyped, so the format is copied out instead of read through a
        // cast pointer. The log line shows the format as requested, not as read back from the
        // stream.
        std::memcpy(&f, in_data, sizeof f);
        if (d.kind == ObjectKind::kStageboxStream)
          system_log(os_log, "KelvaneAudio Stagebox: set stream format rate=%.0f ch=%u", f.mSampleRate,
                     f.mChannelsPerFrame);
        else
          system_log(os_log, "KelvaneAudio: set stream format rate=%.0f ch=%u", f.mSampleRate, f.mChannelsPerFrame);
        notify_host(*drv, object, 1, address);
      } else if (sel == kAudioStreamPropertyIsActive) {
        // Data shorter than four bytes leaves the logged value at 1.
        uint32_t active = 1;
        if (in_size >= 4) std::memcpy(&active, in_data, 4);
        system_log(os_log, "KelvaneAudio%s: set stream active=%u", tag, active);
        notify_host(*drv, object, 1, address);
      }
      return kAudioHardwareNoError;
    }
    case ObjectKind::kVolume: {
      const auto* row = find_property_row(kVolumeControlTable, sel);
      if (!row || !row->set) return kAudioHardwareUnknownPropertyError;
      const OSStatus status = row->set(*d.stagebox, request, in_size, in_data);
      if (status != kAudioHardwareNoError) return status;
      // Read back after the setter, so a write in decibels and one as a scalar are logged from the
      // same stored value.
      const float v = d.stagebox->gain().volume_scalar.load();
      system_log(os_log, "KelvaneAudio Stagebox#%zu: volume %.3f (%.1f dB)", d.slot, double(v),
                 double(volume_scalar_to_decibels(v)));
      // Scalar and decibel are two views of one stored volume, so a write to either changes both.
      // Both are announced, or a client showing the other one would keep a stale value.
      const AudioObjectPropertyAddress changed[2] = {
          {kAudioLevelControlPropertyScalarValue, kAudioObjectPropertyScopeGlobal, 0},
          {kAudioLevelControlPropertyDecibelValue, kAudioObjectPropertyScopeGlobal, 0}};
      notify_host(*drv, object, 2, changed);
      return kAudioHardwareNoError;
    }
    case ObjectKind::kMute: {
      const auto* row = find_property_row(kMuteControlTable, sel);
      if (!row || !row->set) return kAudioHardwareUnknownPropertyError;
      const OSStatus status = row->set(*d.stagebox, request, in_size, in_data);
      if (status != kAudioHardwareNoError) return status;
      system_log(os_log, "KelvaneAudio Stagebox#%zu: mute %d", d.slot, int(d.stagebox->gain().mute.load()));
      // Mute has no second view, so announcing the address that was written is enough.
      notify_host(*drv, object, 1, address);
      return kAudioHardwareNoError;
    }
    // The plug-in object takes no writes: it gets the same error as an ID that names nothing,
    // without a look at its table.
    case ObjectKind::kPlugIn:
    case ObjectKind::kNone:
      return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareUnknownPropertyError;
}

}  // namespace kel::driver
