/*
 * Declares the C-style functions the audio server calls the driver through, the table that lists
 * them and the factory that the plug-in loader looks up. The functions fall into groups: COM
 * reference counting, set-up and devices, properties, and IO. The server names a device, stream or
 * control by its object ID in each call, so every function has to work out for itself which object
 * is meant.
 */
#pragma once
// The functions behind the slots of the driver interface table.
#include "platform/coreaudio/plugin_interface.h"

namespace kel::driver {

// By COM convention an interface handed out here carries a reference, which the caller gives back
// through plugin_release.
HRESULT plugin_query_interface(void* driver, REFIID uuid, LPVOID* out_interface);
ULONG plugin_add_ref(void* driver);
ULONG plugin_release(void* driver);
// The host reference is the plug-in's way back to the server, for instance to announce changed
// properties or ask for a configuration change.
OSStatus plugin_initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
OSStatus plugin_create_device(AudioServerPlugInDriverRef driver, CFTypeRef description,
                              const AudioServerPlugInClientInfo* client, AudioObjectID* out_device);
OSStatus plugin_destroy_device(AudioServerPlugInDriverRef driver, AudioObjectID device);
OSStatus plugin_add_device_client(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                  const AudioServerPlugInClientInfo* client);
OSStatus plugin_remove_device_client(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                     const AudioServerPlugInClientInfo* client);
// The server answers a configuration change the plug-in has asked for with either this call or the
// abort below, passing back the same action and info.
OSStatus plugin_perform_device_configuration_change(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                                    UInt64 action, void* info);
OSStatus plugin_abort_device_configuration_change(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                                  UInt64 action, void* info);

Boolean plugin_has_property(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                            const AudioObjectPropertyAddress* address);
OSStatus plugin_is_property_settable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                                     const AudioObjectPropertyAddress* address, Boolean* out_settable);
// Callers size their buffer from this answer before they fetch the data, so it has to agree with
// what plugin_get_property_data writes.
OSStatus plugin_get_property_data_size(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                                       const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                       const void* qualifier, UInt32* out_size);
OSStatus plugin_get_property_data(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                  const void* qualifier, UInt32 in_size, UInt32* out_size, void* out_data);
OSStatus plugin_set_property_data(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                  const void* qualifier, UInt32 in_size, const void* in_data);

// Main device clients start the network bridge when it is not running; stagebox clients are
// started on their own device.
OSStatus plugin_start_io(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id);
OSStatus plugin_stop_io(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id);
// Also feeds a running stagebox's clock correction into its timeline, so regular calls are what
// keep that clock disciplined.
OSStatus plugin_get_zero_timestamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                                   Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed);
// Says yes to ReadInput and WriteMix only, both done in place, whatever the device.
OSStatus plugin_will_do_io_operation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                                     UInt32 operation, Boolean* out_will_do, Boolean* out_will_do_in_place);
OSStatus plugin_begin_io_operation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                                   UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
// Moves the audio: main_buffer holds interleaved floats and is read or overwritten in place, while
// secondary_buffer is only traced.
OSStatus plugin_do_io_operation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                                UInt32 client_id, UInt32 operation, UInt32 frames,
                                const AudioServerPlugInIOCycleInfo* cycle, void* main_buffer, void* secondary_buffer);
OSStatus plugin_end_io_operation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                                 UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);

// The function table of the entry points above.
AudioServerPlugInDriverInterface* driver_interface_table();
// The one driver reference handed out: the driver object's pointer to the function table.
AudioServerPlugInDriverRef driver_reference();

}  // namespace kel::driver

// The loader finds the factory by its name as a string, which needs C linkage, default visibility
// and the same spelling as in the bundle's property list.
extern "C" __attribute__((visibility("default"))) void* KelvaneAudioDriverFactory(CFAllocatorRef allocator,
                                                                                  CFUUIDRef requested_type);
