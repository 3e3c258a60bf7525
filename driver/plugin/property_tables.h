#pragma once
// The static property tables of the plug-in's objects.
#include "driver/core/hal_property_templates.h"
#include "driver/plugin/kelvane_device.h"
#include "driver/plugin/object_tree.h"
#include "driver/stagebox/stagebox_device.h"

namespace kel::driver {

extern const HalPropertyRow<PlugInObject> kPlugInTable[8];
extern const HalPropertyRow<KelvaneDevice> kKelvaneDeviceTable[33];
extern const HalPropertyRow<StageboxDevice> kStageboxDeviceTable[33];
extern const HalPropertyRow<StreamObject> kStreamTable[12];
extern const HalPropertyRow<StageboxDevice> kVolumeControlTable[11];
extern const HalPropertyRow<StageboxDevice> kMuteControlTable[7];

// The volume curve: -64 dB at scalar 0, 0 dB at 1, -64 * (1 - cbrt(v)) between.
float volume_scalar_to_decibels(float scalar);
float volume_decibels_to_scalar(float decibels);

}  // namespace kel::driver
