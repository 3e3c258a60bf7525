/*
 * Turns an object ID into what it names: the fixed IDs by direct match, stagebox IDs by arithmetic
 * on blocks of five per registry slot. An ID in neither group, a null registry or an empty slot
 * decodes to kNone.
 */
#include "driver/plugin/object_tree.h"

#include "driver/stagebox/stagebox_registry.h"

namespace kel::driver {

DecodedObject decode_object(AudioObjectID id, const StageboxRegistry* registry) {
  DecodedObject d;
  switch (id) {
    case kPlugInObjectId:
      d.kind = ObjectKind::kPlugIn;
      return d;
    case kMainDeviceId:
      d.kind = ObjectKind::kMainDevice;
      return d;
    case kMainInputStreamId:
    case kMainOutputStreamId:
      d.kind = ObjectKind::kMainStream;
      d.input = id == kMainInputStreamId;
      return d;
    default:
      break;
  }
  if (id < kFirstStageboxObjectId || id >= kFirstStageboxObjectId + 5 * kMaxStageboxDevices || !registry) return d;
  // ID 17 lies 7 past the first, giving slot 1 and remainder 2: the output stream of slot 1.
  const size_t slot = (id - kFirstStageboxObjectId) / 5;
  StageboxDevice* device = registry->device_at(slot);
  if (!device) return d;
  d.stagebox = device;
  d.slot = slot;
  switch ((id - kFirstStageboxObjectId) % 5) {
    case 0:
      d.kind = ObjectKind::kStageboxDevice;
      break;
    case 1:
      d.kind = ObjectKind::kStageboxStream;
      d.input = true;
      break;
    case 2:
      d.kind = ObjectKind::kStageboxStream;
      d.input = false;
      break;
    case 3:
      d.kind = ObjectKind::kVolume;
      break;
    default:
      d.kind = ObjectKind::kMute;
      break;
  }
  return d;
}

}  // namespace kel::driver
