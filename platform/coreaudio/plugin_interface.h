/*
 * Describes a two-way calling contract made of tables of function pointers. The server reaches the
 * driver through its table, and Initialize passes in the host table that the driver uses to call
 * back. Properties are then queried by object and address, while audio runs between StartIO and
 * StopIO in cycles of begin, do and end calls for each operation. A change to a device's structure
 * is a handshake: the driver requests it, and the host answers later with a perform or an abort
 * call.
 */
#pragma once
// The driver interface table that the audio server calls and the host interface it hands to the
// plug-in. On macOS the system's AudioServerPlugIn header provides these.
#include "platform/coreaudio/audio_types.h"

// Identifies one client of a device. mClientID is the key that the IO calls pass back as
// client_id, so a driver that keeps state for each client can look it up by this number.
struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  CFStringRef mBundleID;
};

// The times of one IO cycle. Input and output have separate stamps because captured samples lie in
// the past while samples to be played are due in the future.
struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  AudioTimeStamp mMainHostTime;
  AudioTimeStamp mDeviceHostTime;
};

// Declared ahead of its body because the table's own functions take a reference to the table.
struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

// A driver reference is a pointer to a pointer to the table, as in COM: the object's first field
// points to its functions. A call therefore reads (*driver)->StartIO(driver, device, client_id).
// The host reference above has one level less and is called as host->PropertiesChanged(host, ...).
struct AudioServerPlugInDriverInterface;
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

struct AudioServerPlugInHostInterface {
  // addresses points to count entries, so several changes of one object can be announced in one
  // call.
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                const AudioObjectPropertyAddress* addresses);
  // By the Core Foundation copy rule the caller owns the object returned in out and has to release
  // it.
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFTypeRef* out);
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFTypeRef data);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef host, CFStringRef key);
  // Only asks for the change. The action and info values come back in the perform or abort call,
  // so whatever info points to must stay valid until then.
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host, AudioObjectID device,
                                               UInt64 action, void* info);
};

// The order of the members is the binary interface: the caller finds each function by its offset.
// Moving, adding or removing one shifts those after it and makes the server call the wrong
// function.
struct AudioServerPlugInDriverInterface {
  // Takes the slot in front of the three IUnknown functions, so it must stay even though it
  // carries no function.
  void* _reserved;
  // The uuid is passed by value as 16 bytes. A successful query hands out a new reference, which
  // the receiver balances with Release; an unknown identifier is answered with E_NOINTERFACE.
  HRESULT (*QueryInterface)(void* driver, REFIID uuid, LPVOID* out_interface);
  ULONG (*AddRef)(void* driver);
  ULONG (*Release)(void* driver);
  OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFTypeRef description,
                           const AudioServerPlugInClientInfo* client, AudioObjectID* out_device);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID device);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                              const AudioServerPlugInClientInfo* client);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 const AudioServerPlugInClientInfo* client);
  // The host calls this once it has made the device ready for the change, so this is where the new
  // state is applied, not at the time of the request.
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                               UInt64 action, void* info);
  // Ends a request that will not be carried out; anything held for it through info can be let go
  // here.
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                             UInt64 action, void* info);
  Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                         const AudioObjectPropertyAddress* address);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                                 const AudioObjectPropertyAddress* address, Boolean* out_settable);
  // Asked before GetPropertyData so that the caller can allocate enough room, which matters for
  // lists whose length varies. The qualifier is extra input that some properties need.
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                  const void* qualifier, UInt32* out_size);
  // in_size is the room in out_data and out_size receives the bytes actually written. With 4-byte
  // object IDs and an in_size of 8, at most two IDs fit.
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                              const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                              const void* qualifier, UInt32 in_size, UInt32* out_size, void* out_data);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client_pid,
                              const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                              const void* qualifier, UInt32 in_size, const void* in_data);
  OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id);
  // Returns a matching pair of sample time and host time from which the host derives the device's
  // clock. A changed seed tells it that the timeline has restarted and that earlier pairs no
  // longer apply.
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                               Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed);
  // Tells the host which operations to call for this device, and whether each one works in the
  // main buffer alone or needs the secondary one too.
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                                UInt32 operation, Boolean* out_will_do, Boolean* out_will_do_in_place);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                               UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
  // Runs on the real-time IO path, so it must not block. Unlike the begin and end calls it also
  // names a stream, since the buffers belong to a single stream.
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                            UInt32 client_id, UInt32 operation, UInt32 frames,
                            const AudioServerPlugInIOCycleInfo* cycle, void* main_buffer,
                            void* secondary_buffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id,
                             UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
};

// IO operations.
constexpr UInt32 kAudioServerPlugInIOOperationThread = kel::platform::four_cc("thrd");
constexpr UInt32 kAudioServerPlugInIOOperationCycle = kel::platform::four_cc("cycl");
// Input moves from the device to the clients, starting with this operation.
constexpr UInt32 kAudioServerPlugInIOOperationReadInput = kel::platform::four_cc("read");
constexpr UInt32 kAudioServerPlugInIOOperationConvertInput = kel::platform::four_cc("cinp");
constexpr UInt32 kAudioServerPlugInIOOperationProcessInput = kel::platform::four_cc("pinp");
constexpr UInt32 kAudioServerPlugInIOOperationProcessOutput = kel::platform::four_cc("pout");
constexpr UInt32 kAudioServerPlugInIOOperationMixOutput = kel::platform::four_cc("mixo");
constexpr UInt32 kAudioServerPlugInIOOperationProcessMix = kel::platform::four_cc("pmix");
constexpr UInt32 kAudioServerPlugInIOOperationConvertMix = kel::platform::four_cc("cmix");
// The last output step, in which the finished mix is handed to the device.
constexpr UInt32 kAudioServerPlugInIOOperationWriteMix = kel::platform::four_cc("rite");

// The plug-in type and interface identifiers, as 16 bytes each.
constexpr CFUUIDBytes kAudioServerPlugInTypeUUIDBytes = {
    0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB};
constexpr CFUUIDBytes kAudioServerPlugInDriverInterfaceUUIDBytes = {
    0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17};
constexpr CFUUIDBytes IUnknownUUIDBytes = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
