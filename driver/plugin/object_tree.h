#pragma once
#include <cstdint>

#include "platform/coreaudio/audio_types.h"

namespace kel::driver {

class StageboxDevice;
class StageboxRegistry;
class KelvaneDevice;

// Object IDs of the fixed part of the tree.
constexpr AudioObjectID kPlugInObjectId = 1;
constexpr AudioObjectID kMainDeviceId = 2;
constexpr AudioObjectID kMainInputStreamId = 3;
constexpr AudioObjectID kMainOutputStreamId = 4;
constexpr AudioObjectID kFirstStageboxObjectId = 10;

enum class ObjectKind { kNone, kPlugIn, kMainDevice, kMainStream, kStageboxDevice, kStageboxStream, kVolume, kMute };

// What an object ID names right now.
struct DecodedObject {
  ObjectKind kind = ObjectKind::kNone;
  StageboxDevice* stagebox = nullptr;  // for the stagebox kinds
  bool input = false;                  // for streams
  size_t slot = 0;                     // for the stagebox kinds
};

// Decodes an object ID against the registry's published slots (a null registry has no stagebox objects).
DecodedObject decode_object(AudioObjectID id, const StageboxRegistry* registry);

// The plug-in object's context: the main device's UID and the registry.
struct PlugInObject {
  CFStringRef main_device_uid;
  StageboxRegistry* registry;
};

// A stream's context, built per call.
struct StreamObject {
  uint32_t id;
  bool is_input;
  uint32_t owner;
  KelvaneDevice* main;
  StageboxDevice* stagebox;
};

}  // namespace kel::driver
