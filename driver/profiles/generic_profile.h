#pragma once
#include <cstdint>
#include <string_view>

#include "driver/profiles/stagebox_profile.h"

namespace kel::driver {

// The profile of an interface no table describes: all three names are the given name ("generic" /
// "Generic Audio" when it is empty), channels I01/"In 1"... and O01/"Out 1"...; a count of 0 gives 80.
StageboxProfile build_generic_profile(std::string_view name, uint16_t input_count,
                                      uint16_t output_count);

}  // namespace kel::driver
