#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/wire/stagebox_geometry.h"
#include "driver/profiles/profile_channel.h"

namespace kel::driver {

// The audio interface behind a stagebox: names, rates and channel lists. A default-constructed
// record is the reset record every profile builder starts from.
struct StageboxProfile {
  std::string short_name;    // e.g. "M2"
  std::string display_name;  // e.g. "MOTU M2"
  std::string hal_name;      // e.g. "Kelvane Audio Stagebox (MOTU M2)"
  std::string model_id;      // e.g. "motu:m2"; empty in the generic profile
  uint8_t has_adat = 0;
  std::vector<uint32_t> rates{StageboxGeometry::kRateTable.begin(),
                              StageboxGeometry::kRateTable.end()};
  uint32_t default_rate = 48000;
  uint16_t value_a = 32;
  uint16_t value_b = 16;
  std::vector<ProfileChannel> inputs;   // entry i names input i + 1
  std::vector<ProfileChannel> outputs;  // entry i names output i + 1

  bool operator==(const StageboxProfile&) const = default;
};

// True when the profile is the generic one: short name "generic", or short, display and HAL
// names all equal.
bool is_generic_profile(const StageboxProfile& profile);

}  // namespace kel::driver
