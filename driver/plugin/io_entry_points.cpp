#include "driver/core/fill_zero_timestamp.h"
#include "driver/plugin/driver_entry_points.h"
#include "driver/plugin/object_tree.h"
#include "driver/plugin/plugin_globals.h"

namespace kel::driver {

// IO is not carried yet: starting IO reports that the device cannot run, every other IO call is a no-op.
OSStatus plugin_start_io(AudioServerPlugInDriverRef, AudioObjectID, UInt32) { return kAudioHardwareNotRunningError; }

OSStatus plugin_stop_io(AudioServerPlugInDriverRef, AudioObjectID, UInt32) { return kAudioHardwareNoError; }

OSStatus plugin_get_zero_timestamp(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, Float64* out_sample_time,
                                   UInt64* out_host_time, UInt64* out_seed) {
  const DecodedObject d = decode_object(device, g_stagebox_registry.load(std::memory_order_acquire));
  if (d.kind == ObjectKind::kStageboxDevice)
    return fill_zero_timestamp(d.stagebox->clock(), 0.0, out_sample_time, out_host_time, out_seed);
  return g_main_device.get_zero_timestamp(out_sample_time, out_host_time, out_seed);
}

OSStatus plugin_will_do_io_operation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32 operation,
                                     Boolean* out_will_do, Boolean* out_will_do_in_place) {
  const Boolean will = (operation == kAudioServerPlugInIOOperationReadInput ||
                        operation == kAudioServerPlugInIOOperationWriteMix)
                           ? 1
                           : 0;
  if (out_will_do) *out_will_do = will;
  if (out_will_do_in_place) *out_will_do_in_place = will;
  return kAudioHardwareNoError;
}

OSStatus plugin_begin_io_operation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                                   const AudioServerPlugInIOCycleInfo*) {
  return kAudioHardwareNoError;
}

OSStatus plugin_do_io_operation(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID, UInt32, UInt32, UInt32,
                                const AudioServerPlugInIOCycleInfo*, void*, void*) {
  return kAudioHardwareNoError;
}

OSStatus plugin_end_io_operation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                                 const AudioServerPlugInIOCycleInfo*) {
  return kAudioHardwareNoError;
}

}  // namespace kel::driver
