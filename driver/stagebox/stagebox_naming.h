#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/wire/stagebox_geometry.h"
#include "driver/stagebox/stagebox_geometry_rule.h"

namespace kel::driver {

// What a stagebox device is called for a box's geometry: its HAL name, its identity text and the
// names of its 64 input and 64 output channels.
struct StageboxNaming {
  static constexpr size_t kSlots = kMaxStageboxChannels;
  static constexpr size_t kNameBytes = 64;

  std::string device_name;
  std::string identity;  // the model text, or "motu" when the box announced none
  char input_names[kSlots][kNameBytes] = {};
  char output_names[kSlots][kNameBytes] = {};
};

// Names the device after the profile of the box's model text (or, when that gives the generic
// profile, of its card name when that profile has exactly the effective channel counts); channels
// the profile does not name are "In n" and "Out n".
StageboxNaming name_stagebox(const StageboxGeometry& geometry, const EffectiveGeometry& effective);

}  // namespace kel::driver
